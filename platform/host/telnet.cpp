#include "platform/host/telnet.h"

#ifdef KRAGRACE_HAVE_LIBTELNET
#include <libtelnet.h>
#endif

#include <new>
#include <vector>

#ifdef KRAGRACE_HAVE_LIBTELNET

namespace {

// Where the caller's stream stands between telnet commands, as far as it is needed to find
// the subnegotiations in it (IAC SB ... IAC SE).
enum class CommandScan : uint8_t { Data, Iac, Option, SbOption, SbData, SbIac };

}  // namespace

struct TelnetFilter {
  TelnetSink sink;
  telnet_t* telnet = nullptr;
  bool afterCr = false;  // the last data byte to the door was CR
  CommandScan scan = CommandScan::Data;
  std::vector<uint8_t> scratch;  // the caller's bytes as handed to the library
};

namespace {

// The module asks for no option that needs a subnegotiation, so none reaches the library:
// libtelnet would otherwise parse a caller's environment, terminal type and ZMP blocks,
// and start inflating everything after a client's IAC SB COMPRESS2 although compression
// was never agreed. Each byte gives the same output whatever pieces the stream comes in.
// An IAC inside a subnegotiation followed by anything but SE or IAC ends it, and the byte
// is taken as a command, as the library would take it.
void StripSubnegotiation(CommandScan& scan, uint8_t b, std::vector<uint8_t>& out) {
  const auto command = [&scan, &out](uint8_t c) {
    if (c == TELNET_SB) {
      scan = CommandScan::SbOption;
      return;
    }
    out.push_back(TELNET_IAC);
    out.push_back(c);
    scan = c >= TELNET_WILL && c <= TELNET_DONT ? CommandScan::Option : CommandScan::Data;
  };
  switch (scan) {
    case CommandScan::Data:
      if (b == TELNET_IAC)
        scan = CommandScan::Iac;  // held until the command byte shows what it starts
      else
        out.push_back(b);
      break;
    case CommandScan::Iac:
      command(b);
      break;
    case CommandScan::Option:
      out.push_back(b);
      scan = CommandScan::Data;
      break;
    case CommandScan::SbOption:
      scan = CommandScan::SbData;
      break;
    case CommandScan::SbData:
      if (b == TELNET_IAC) scan = CommandScan::SbIac;
      break;
    case CommandScan::SbIac:
      if (b == TELNET_SE)
        scan = CommandScan::Data;
      else if (b == TELNET_IAC)
        scan = CommandScan::SbData;
      else
        command(b);
      break;
  }
}

// What this end agrees to: it will echo and suppress go-ahead itself, and lets the client
// suppress go-ahead and go binary if it asks. Everything else is refused.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// Enter arrives as CR LF or CR NUL (RFC 854); the door wants the CR alone.
void DeliverData(TelnetFilter* f, const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t b = bytes[i];
    if (f->afterCr && (b == '\n' || b == 0)) {
      if (i > start) f->sink.toDoor(f->sink.context, bytes + start, i - start);
      start = i + 1;
      f->afterCr = false;
      continue;
    }
    f->afterCr = (b == '\r');
  }
  if (size > start) f->sink.toDoor(f->sink.context, bytes + start, size - start);
}

void OnEvent(telnet_t*, telnet_event_t* event, void* user) {
  auto* f = static_cast<TelnetFilter*>(user);
  switch (event->type) {
    case TELNET_EV_DATA:
      DeliverData(f, event->data.buffer, event->data.size);
      break;
    case TELNET_EV_SEND:
      f->sink.toCaller(f->sink.context, reinterpret_cast<const uint8_t*>(event->data.buffer),
                       event->data.size);
      break;
    default:  // negotiation, commands, warnings: nothing reaches the door
      break;
  }
}

}  // namespace

TelnetFilter* TelnetStart(const TelnetSink& sink) {
  auto* f = new (std::nothrow) TelnetFilter{};
  if (f == nullptr) return nullptr;
  f->sink = sink;
  f->telnet = telnet_init(kOptions, OnEvent, 0, f);
  if (f->telnet == nullptr) {
    delete f;
    return nullptr;
  }
  telnet_negotiate(f->telnet, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(f->telnet, TELNET_WILL, TELNET_TELOPT_SGA);
  return f;
}

void TelnetEnd(TelnetFilter* filter) {
  if (filter == nullptr) return;
  telnet_free(filter->telnet);
  delete filter;
}

void TelnetReceive(TelnetFilter* filter, const uint8_t* bytes, size_t size) {
  filter->scratch.clear();
  for (size_t i = 0; i < size; ++i) StripSubnegotiation(filter->scan, bytes[i], filter->scratch);
  if (filter->scratch.empty()) return;
  telnet_recv(filter->telnet, reinterpret_cast<const char*>(filter->scratch.data()),
              filter->scratch.size());
}

void TelnetTransmit(TelnetFilter* filter, const uint8_t* bytes, size_t size) {
  telnet_send(filter->telnet, reinterpret_cast<const char*>(bytes), size);
}

#else

struct TelnetFilter {};
TelnetFilter* TelnetStart(const TelnetSink&) {
  return nullptr;
}
void TelnetEnd(TelnetFilter*) {}
void TelnetReceive(TelnetFilter*, const uint8_t*, size_t) {}
void TelnetTransmit(TelnetFilter*, const uint8_t*, size_t) {}

#endif
