#pragma once
#include <string>

#include "platform/host/wire.h"

// Opening the real endpoints of a COM setting. Each returns nullptr with a message for
// the sysop in error when it cannot.

// What an endpoint that waits (for a caller, for its connection) is given: announce shows a
// line on the local screen; givesUp says the wait is over (a SIGTERM, the caller's SIGHUP).
// The wait wakes when a signal arrives (SignalPipeFd) and asks givesUp at every wake.
using WireAnnounce = void (*)(const std::string& line);
struct EndpointWait {
  WireAnnounce announce = nullptr;
  bool (*givesUp)() = nullptr;
};

// The caller on standard input and output.
Wire* WireOpenStdio(std::string& error);
// An inherited, already connected socket or terminal.
Wire* WireOpenFd(int fd, std::string& error);
// Connects out to a listener.
Wire* WireOpenTcp(const std::string& host, const std::string& port, const EndpointWait& wait,
                  std::string& error);
// Waits for one caller ("Waiting for a caller on HOST:PORT"), then serves that caller; the
// listening socket is closed once the caller is in.
Wire* WireOpenListen(const std::string& host, const std::string& port, const EndpointWait& wait,
                     std::string& error);
// A TCP socket listening on host:port (every address when host is empty), with room for
// backlog connections in its queue; -1 with a message for the sysop in error when it
// cannot. bound is set to the address it listens on.
int SocketListen(const std::string& host, const std::string& port, int backlog, std::string& bound,
                 std::string& error);
// The socket's own address, or its peer's, as HOST:PORT ([HOST]:PORT for IPv6); "?" when
// it has none.
std::string SocketAddressText(int fd, bool peer);

// A pseudo-terminal whose name is shown; the caller is there once its other side is open.
Wire* WireOpenPty(const EndpointWait& wait, std::string& error);
