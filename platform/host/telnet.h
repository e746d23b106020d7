#pragma once
#include <cstddef>
#include <cstdint>

// Telnet on a wire: negotiation and commands are taken out of what the caller sends (also
// when a command is split across reads), IAC IAC becomes one FFh, and the Enter key's
// CR LF or CR NUL becomes one CR. Output has its FFh bytes doubled. At the start the
// module offers WILL ECHO and WILL SGA, so the caller's client neither echoes locally nor
// waits for a go-ahead; a client that refuses every option still works.

struct TelnetFilter;

// sink receives decoded input (toDoor) and encoded output (toCaller).
struct TelnetSink {
  void* context = nullptr;
  void (*toDoor)(void* context, const uint8_t* bytes, size_t size) = nullptr;
  void (*toCaller)(void* context, const uint8_t* bytes, size_t size) = nullptr;
};

// Starts the filter and queues the opening offers through toCaller. nullptr when the
// telnet library is not available.
TelnetFilter* TelnetStart(const TelnetSink& sink);
void TelnetEnd(TelnetFilter* filter);

// Bytes read from the caller.
void TelnetReceive(TelnetFilter* filter, const uint8_t* bytes, size_t size);
// Bytes the module sends.
void TelnetTransmit(TelnetFilter* filter, const uint8_t* bytes, size_t size);
