#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/idle_watch.h"

// The wire: what a serial port's far side is connected to. A device (the UART model or
// the FOSSIL model) moves bytes to and from its wire; the wire talks to a real endpoint
// (a descriptor of some kind) or, for tests, to memory. Bytes are buffered here, so the
// device can feed them at line speed and nothing is ever lost at the endpoint: when a
// buffer is full the wire simply stops reading (the kernel holds the rest) or the device
// waits before it sends.

enum class WireEndpoint : uint8_t { Memory, Stdio, Fd, Tcp, Listen, Pty };

struct Wire;

// The wires open in the process, kept in the host record (platform/host/host.h).
struct WireSet {
  std::vector<Wire*> open;
};
// The wires of the host in use (platform/host/host.cpp).
WireSet& HostWires();

// Opens an in-memory wire, connected, with nothing in either direction.
Wire* WireOpenMemory();

// An endpoint already connected on descriptors (stdio: 0 and 1; fd:N: N twice). ownsFds:
// the module opened the connection itself, so it may close it (a hang-up by DTR).
Wire* WireOpenDescriptors(WireEndpoint endpoint, int inFd, int outFd, bool ownsFds);
// Both give nullptr when no memory is left for a wire (descriptors it owns are closed then).

// Closes the wire when its last holder lets go; Retain adds a holder (a port whose UART
// and resident FOSSIL driver share one wire).
void WireClose(Wire* wire);
Wire* WireRetain(Wire* wire);

// A wire serves one device at a time: the resident FOSSIL driver holds it from loading and
// from each initialise call; the UART takes it when a program starts driving the chip
// itself. A new wire is claimed by nobody (WireIsClaimedBy(wire, nullptr)).
void WireClaim(Wire* wire, const void* user);
bool WireIsClaimedBy(const Wire* wire, const void* user);

// Telnet option handling and UTF-8 transcoding on this wire (set before any traffic).
void WireSetTelnet(Wire* wire, bool on);
void WireSetUtf8(Wire* wire, bool on);

// Reads what the endpoint has (as far as there is room), writes what is waiting, and
// notices the end of the connection. Called from the device's advance with the machine's
// time (the monotonic clock's microseconds, ClockMonotonicUs).
void WirePoll(Wire* wire, int64_t nowUs);

// True while the caller is there. False for good once the connection ended in any way
// (end of file, a reset or broken connection, an I/O error, SIGHUP, a hang-up).
bool WireConnected(const Wire* wire);

// Received bytes waiting for the device, already decoded (telnet removed, UTF-8 back to
// CP437). Take removes the oldest.
int WireAvailable(const Wire* wire);
uint8_t WireTake(Wire* wire);

// True when the wire can take one more byte to send now; Send queues it (encoded for the
// endpoint) and it leaves at the next poll.
bool WireCanSend(const Wire* wire);
void WireSend(Wire* wire, uint8_t byte);
// Bytes queued and not yet written to the endpoint.
int WirePendingOutput(const Wire* wire);

// The descriptors an idle wait should watch, with the events wanted: input while there is
// room for it, and the output descriptor while bytes wait to be written. Fills at most
// room watches (two are enough) and returns how many.
int WireIdleFds(const Wire* wire, IdleWatch* watches, int room);
// True while bytes wait for an output descriptor that the idle wait watches (the last write
// found no room), so nothing but that descriptor need wake it for them.
bool WireOutputWatched(const Wire* wire);
// Output is gathered into few writes; Push: the device has nothing more to send for now,
// so what is gathered leaves at the next poll. NextWriteUs: how long until gathered output
// that nothing watches is due to leave (-1: none waits).
void WirePush(Wire* wire);
int64_t WireNextWriteUs(const Wire* wire, int64_t nowUs);
// After an orderly end with bytes still unread, how long until the carrier drops anyway
// (-1: no such end waits), so that the drop is seen in time by a machine that idles.
int64_t WireNextEndUs(const Wire* wire, int64_t nowUs);

// A count that moves whenever something a device sees of the wire may have changed: input
// arrived, output left or was queued, the connection ended, the idle wait reported the
// descriptors, the claim passed. A device that saw the same count at the same machine time
// has nothing new to find on the wire.
uint32_t WireChanges(const Wire* wire);

// Ends a connection the module opened itself (tcp:, listen:, pty); an inherited one (fd:,
// stdio) is left to its owner. Either way the wire counts as no longer connected only when
// it was closed here.
void WireHangUp(Wire* wire);
bool WireOwnsConnection(const Wire* wire);

// The idle wait's descriptors as ppoll() left them: a wire whose input was reported reads at
// its next poll, one whose output was reported writes.
struct pollfd;
void WireNoteReady(const pollfd* fds, int count);
// The idle wait's poll ran its time out on these descriptors at nowUs: a wire whose input
// was among them has nothing to read, as if it had just read nothing.
void WireNoteQuiet(const pollfd* fds, int count, int64_t nowUs);

// SIGHUP: every wire loses its caller.
void WireHangUpAll();

// --- The in-memory endpoint (tests) ---------------------------------------------------
// What the caller types, what the caller has received so far (taken and cleared), and the
// caller going away.
void WireMemoryFeed(Wire* wire, const std::string& bytes);
std::string WireMemoryTakeSent(Wire* wire);
void WireMemoryDisconnect(Wire* wire);
// Limits the memory endpoint's acceptance of output, as a slow or full socket would:
// at most n bytes more (negative: no limit).
void WireMemoryLimitOutput(Wire* wire, int n);
