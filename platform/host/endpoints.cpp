/*
 * Turns each kind of endpoint setting into a descriptor and hands it to WireOpenDescriptors,
 * through one helper that also supplies the out-of-memory message. Standard streams and inherited
 * descriptors are passed on as they are, while TCP and pseudo-terminal endpoints are opened here
 * first. Waiting for a connection or a caller goes through one poll loop that also watches the
 * signal pipe and asks givesUp at each wake. When a wait is given up, the descriptors opened for
 * it are closed before nullptr is returned with a message.
 */
#include "platform/host/endpoints.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/signals.h"

namespace {

// Applies to each resolved address in turn, so a host with two silent addresses can take about 20
// seconds to fail.
constexpr int kConnectTimeoutMs = 10000;
constexpr int kPtyCheckMs = 50;

// Turns off Nagle's algorithm, so small writes such as single echoed characters are not held back
// to be joined with later ones.
void NoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void CloseOnExec(int fd) {
  fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The list returned belongs to the caller, who must release it with freeaddrinfo; on nullptr there
// is nothing to release.
addrinfo* Resolve(const std::string& host, const std::string& port, bool passive,
                  std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With an empty host this flag yields the wildcard address for listening; without it a null host
  // means loopback.
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    error = "cannot resolve " + host + ":" + port + " (" + gai_strerror(rc) + ")";
    return nullptr;
  }
  return found;
}

// Waits for events on fd, giving up when the wait's owner says so (false then).
bool WaitFor(int fd, short events, int timeoutMs, const EndpointWait& wait, short& revents) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {SignalPipeFd(), POLLIN, 0}};
    // Without a signal pipe only the first entry is polled, and the second keeps its zero revents
    // for the test below.
    const int n = poll(fds, SignalPipeFd() >= 0 ? 2 : 1, timeoutMs);
    // Asked before the poll result is looked at, so giving up wins even when the descriptor became
    // ready in the same wake.
    if (wait.givesUp != nullptr && wait.givesUp()) return false;
    if (n < 0 && errno == EINTR) continue;
    if (n > 0 && (fds[1].revents & POLLIN)) {
      // Bytes left in the pipe would make every later poll return at once.
      SignalsDrainPipe();
      if (fds[0].revents == 0) continue;  // only the signal pipe, and no signal that ends it
    }
    // A timeout also returns true, with revents 0; false is kept for giving up, so callers must
    // tell the two apart.
    revents = n > 0 ? fds[0].revents : 0;
    return true;
  }
}

bool WaitReadable(int fd, int timeoutMs, const EndpointWait& wait, short& revents) {
  return WaitFor(fd, POLLIN, timeoutMs, wait, revents);
}

// The wire on a connected endpoint; nullptr, and why, when no memory is left for it.
Wire* Connected(WireEndpoint endpoint, int inFd, int outFd, bool ownsFds, std::string& error) {
  Wire* wire = WireOpenDescriptors(endpoint, inFd, outFd, ownsFds);
  if (wire == nullptr) error = "no memory left for the line";
  return wire;
}

}  // namespace

Wire* WireOpenStdio(std::string& error) {
  return Connected(WireEndpoint::Stdio, STDIN_FILENO, STDOUT_FILENO, false, error);
}

Wire* WireOpenFd(int fd, std::string& error) {
  // F_GETFD changes nothing and fails on a number that is not open, which makes it a plain test.
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
    error = "fd:" + std::to_string(fd) + " is not an open descriptor";
    return nullptr;
  }
  return Connected(WireEndpoint::Fd, fd, fd, false, error);
}

Wire* WireOpenTcp(const std::string& host, const std::string& port, const EndpointWait& wait,
                  std::string& error) {
  addrinfo* found = Resolve(host, port, false, error);
  if (found == nullptr) return nullptr;
  int fd = -1;
  std::string reason = "no address";
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the waiting is done in
    // WaitFor, where a signal can end it.
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      // The connection attempt is a wait like any other: SIGTERM or SIGHUP end it.
      short revents = 0;
      if (!WaitFor(fd, POLLOUT, kConnectTimeoutMs, wait, revents)) {
        close(fd);
        freeaddrinfo(found);
        error = "no connection made (terminated while connecting)";
        return nullptr;
      }
      // Readiness alone does not mean success: a refused connection wakes the poll too, and
      // SO_ERROR holds the outcome. With no events the wait timed out, and ETIMEDOUT stands in as
      // the reason.
      rc = revents != 0 ? 0 : -1;
      int soError = rc == 0 ? 0 : ETIMEDOUT;
      socklen_t len = sizeof soError;
      if (rc == 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError != 0) {
        // Lets the shared failure branch below take its text from errno, as for a connect that
        // failed at once.
        errno = soError;
        rc = -1;
      }
    }
    if (rc < 0) {
      reason = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    error = "cannot connect to " + host + ":" + port + " (" + reason + ")";
    return nullptr;
  }
  NoDelay(fd);
  return Connected(WireEndpoint::Tcp, fd, fd, true, error);
}

int SocketListen(const std::string& host, const std::string& port, int backlog, std::string& bound,
                 std::string& error) {
  addrinfo* found = Resolve(host, port, true, error);
  if (found == nullptr) return -1;
  int listener = -1;
  std::string reason = "no address";
  for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
    listener = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (listener < 0) continue;
    const int one = 1;
    // Lets a restarted listener bind its port while old connections on it are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, a->ai_addr, a->ai_addrlen) < 0 || listen(listener, backlog) < 0) {
      reason = std::strerror(errno);
      close(listener);
      listener = -1;
    }
  }
  freeaddrinfo(found);
  if (listener < 0) {
    error = "cannot listen on " + host + ":" + port + " (" + reason + ")";
    return -1;
  }
  // Read back from the socket, so a request for port 0 shows the port the system picked.
  bound = SocketAddressText(listener, false);
  return listener;
}

std::string SocketAddressText(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  sockaddr* a = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(fd, a, &size) : getsockname(fd, a, &size)) != 0) return "?";
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (getnameinfo(a, size, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "?";
  if (a->sa_family == AF_INET6) return std::string("[") + host + "]:" + service;
  return std::string(host) + ":" + service;
}

Wire* WireOpenListen(const std::string& host, const std::string& port, const EndpointWait& wait,
                     std::string& error) {
  std::string bound;
  const int listener = SocketListen(host, port, 1, bound, error);
  if (listener < 0) return nullptr;
  if (wait.announce != nullptr) wait.announce("Waiting for a caller on " + bound);

  int fd = -1;
  while (fd < 0) {
    short revents = 0;
    if (!WaitReadable(listener, -1, wait, revents)) {
      close(listener);
      error = "no caller came (terminated while waiting)";
      return nullptr;
    }
    // A failed accept leaves fd negative, and the loop waits for the next caller.
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  close(listener);
  NoDelay(fd);
  return Connected(WireEndpoint::Listen, fd, fd, true, error);
}

Wire* WireOpenPty(const EndpointWait& wait, std::string& error) {
  int master = -1, slave = -1;
  char name[256] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) < 0) {
    error = std::string("cannot open a pseudo-terminal (") + std::strerror(errno) + ")";
    return nullptr;
  }
  CloseOnExec(master);
  // Our own copy must go, or the master would never report the hang-up that the loop below takes
  // to mean nobody is there.
  close(slave);
  if (wait.announce != nullptr) wait.announce(std::string("Waiting for a caller on ") + name);
  // The master reports a hang-up while nobody holds the other side open.
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // A zero timeout only samples the state; POLLHUP is reported without being asked for.
    poll(&p, 1, 0);
    if (!(p.revents & POLLHUP)) break;
    short revents = 0;
    // poll ignores a negative descriptor, so this is a 50 ms pause that a signal can cut short.
    // Polling the master itself would return at once on its standing hang-up and spin.
    if (!WaitReadable(-1, kPtyCheckMs, wait, revents)) {
      close(master);
      error = "no caller came (terminated while waiting)";
      return nullptr;
    }
  }
  return Connected(WireEndpoint::Pty, master, master, true, error);
}
