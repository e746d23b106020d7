#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/endpoints.h"
#include "platform/host/signals.h"
#include "platform/host/wire.h"
#include "platform/pc/com_wiring.h"
#include "platform/pc/fossil.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/pc/serial_line.h"
#include "platform/pc/uart16550.h"
#include "tests/support/machine_rig.h"

// Wires over real descriptors: sockets, socket pairs and pseudo-terminals, and every way
// the line can drop.

namespace {

std::string TakeAll(Wire* w) {
  std::string got;
  while (WireAvailable(w) > 0) got.push_back(char(WireTake(w)));
  return got;
}

// Polls the wire until pred holds or a second of real time has passed.
template <typename Pred>
bool PollUntil(Wire* w, Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    WirePoll(w, MachineNowUs());
    if (pred()) return true;
    usleep(1000);
  }
  return false;
}

std::string ReadSome(int fd) {
  char buffer[256];
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return "";
  const ssize_t n = read(fd, buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, size_t(n)) : "";
}

class WireEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseRealClock();
    MachineReset(TestBoard());
    SignalsInstall();
  }
  void TearDown() override {
    MachineReset(TestBoard());
    KeyboardClear();
  }
};

TEST_F(WireEndpointTest, SocketPairCarriesBothWaysAndEndOfFileDropsTheLineAfterTheLastByte) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  Wire* w = WireOpenFd(sv[0], error);
  ASSERT_NE(w, nullptr) << error;
  EXPECT_FALSE(WireOwnsConnection(w));
  ASSERT_EQ(write(sv[1], "hi", 2), 2);
  ASSERT_TRUE(PollUntil(w, [&] { return WireAvailable(w) == 2; }));
  EXPECT_EQ(TakeAll(w), "hi");
  // Output is gathered: two bytes wait until the device says the line fell quiet, or a
  // gather's worth (128 bytes) is there.
  WireSend(w, 'o');
  WireSend(w, 'k');
  WirePoll(w, MachineNowUs());
  pollfd peer{sv[1], POLLIN, 0};
  EXPECT_EQ(poll(&peer, 1, 0), 0);
  EXPECT_EQ(WireNextWriteUs(w, MachineNowUs()) > 0, true);
  WirePush(w);
  WirePoll(w, MachineNowUs());
  EXPECT_EQ(ReadSome(sv[1]), "ok");
  EXPECT_EQ(WireNextWriteUs(w, MachineNowUs()), -1);
  std::string gathered;
  for (int i = 0; i < 128; ++i) gathered.push_back(char('a' + i % 26));
  for (size_t i = 0; i + 1 < gathered.size(); ++i) WireSend(w, uint8_t(gathered[i]));
  WirePoll(w, MachineNowUs());
  EXPECT_EQ(poll(&peer, 1, 0), 0);  // one short of a gather's worth: still waiting
  WireSend(w, uint8_t(gathered.back()));
  WirePoll(w, MachineNowUs());
  EXPECT_EQ(ReadSome(sv[1]), gathered);
  ASSERT_EQ(write(sv[1], "bye", 3), 3);
  close(sv[1]);
  ASSERT_TRUE(PollUntil(w, [&] { return WireAvailable(w) == 3; }));
  EXPECT_TRUE(WireConnected(w));  // what came before the end is still delivered
  EXPECT_EQ(TakeAll(w), "bye");
  WirePoll(w, MachineNowUs());
  EXPECT_FALSE(WireConnected(w));
  WireClose(w);
  EXPECT_GE(fcntl(sv[0], F_GETFD), 0);  // an inherited descriptor stays with its owner
  close(sv[0]);
}

// A caller who hangs up with bytes the program never reads: the carrier drops once the
// grace after the end has passed, and the line tells an idle machine when that is.
TEST_F(WireEndpointTest, AnEndWithBytesUnreadDropsTheLineWhenItsGraceRunsOut) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  Wire* w = WireOpenFd(sv[0], error);
  ASSERT_NE(w, nullptr) << error;
  SerialLine line;
  line.wire = w;
  EXPECT_EQ(WireNextEndUs(w, MachineNowUs()), -1);
  ASSERT_EQ(write(sv[1], "unread", 6), 6);
  close(sv[1]);
  ASSERT_TRUE(PollUntil(w, [&] { return WireNextEndUs(w, MachineNowUs()) >= 0; }));
  ASSERT_TRUE(WireConnected(w));
  EXPECT_EQ(WireAvailable(w), 6);
  const int64_t left = WireNextEndUs(w, MachineNowUs());
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 200000);
  const int64_t next = SerialLineNextEventUs(line, false, MachineNowUs());
  EXPECT_GE(next, 0);
  EXPECT_LE(next, left);
  usleep(useconds_t(left + 1000));
  ClockNewReading();
  WirePoll(w, MachineNowUs());
  EXPECT_FALSE(WireConnected(w));
  EXPECT_EQ(WireNextEndUs(w, MachineNowUs()), -1);
  WireClose(w);
  close(sv[0]);
}

TEST_F(WireEndpointTest, BrokenPipeDropsTheLineAndDoesNotKillTheProcess) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string error;
  Wire* w = WireOpenFd(sv[0], error);
  ASSERT_NE(w, nullptr);
  shutdown(sv[1], SHUT_RD);  // the peer takes nothing more: writes fail with EPIPE
  WireSend(w, 'x');
  WirePush(w);
  WirePoll(w, MachineNowUs());
  EXPECT_FALSE(WireConnected(w));
  WireClose(w);
  close(sv[0]);
  close(sv[1]);
}

TEST_F(WireEndpointTest, ConnectionResetDropsTheLine) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  listen(listener, 1);
  std::string error;
  Wire* w = WireOpenTcp("127.0.0.1", std::to_string(ntohs(address.sin_port)),
                        EndpointWait{nullptr, ComWaitGivesUp}, error);
  ASSERT_NE(w, nullptr) << error;
  EXPECT_TRUE(WireOwnsConnection(w));
  const int peer = accept(listener, nullptr, nullptr);
  close(listener);
  WireSend(w, 'a');
  WirePush(w);
  WirePoll(w, MachineNowUs());
  EXPECT_EQ(ReadSome(peer), "a");
  linger abort{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close(peer);  // sends a reset
  EXPECT_TRUE(PollUntil(w, [&] { return !WireConnected(w); }));
  WireClose(w);
}

TEST_F(WireEndpointTest, TcpToNobodyIsAClearError) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  close(probe);  // a port with nobody listening
  std::string error;
  EXPECT_EQ(WireOpenTcp("127.0.0.1", std::to_string(ntohs(address.sin_port)),
                        EndpointWait{nullptr, ComWaitGivesUp}, error),
            nullptr);
  EXPECT_NE(error.find("cannot connect to 127.0.0.1:"), std::string::npos) << error;
  EXPECT_EQ(WireOpenFd(987, error), nullptr);
  EXPECT_EQ(error, "fd:987 is not an open descriptor");
}

// The line a start-up wait shows, handed to a thread playing the caller.
std::mutex announceLock;
std::condition_variable announced;
std::string announcement;

void RecordAnnouncement(const std::string& line) {
  std::lock_guard<std::mutex> hold(announceLock);
  announcement = line;
  announced.notify_all();
}

std::string AwaitAnnouncement() {
  std::unique_lock<std::mutex> hold(announceLock);
  announced.wait_for(hold, std::chrono::seconds(5), [] { return !announcement.empty(); });
  return announcement;
}

TEST_F(WireEndpointTest, ListenWaitsForOneCallerAndClosesTheListener) {
  announcement.clear();
  int caller = -1;
  uint16_t port = 0;
  std::thread dialler([&] {
    const std::string line = AwaitAnnouncement();
    port = uint16_t(std::stoi(line.substr(line.rfind(':') + 1)));
    caller = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connect(caller, reinterpret_cast<sockaddr*>(&address), sizeof address);
    write(caller, "k", 1);
  });
  std::string error;
  Wire* w =
      WireOpenListen("127.0.0.1", "0", EndpointWait{RecordAnnouncement, ComWaitGivesUp}, error);
  dialler.join();
  ASSERT_NE(w, nullptr) << error;
  EXPECT_EQ(announcement.rfind("Waiting for a caller on 127.0.0.1:", 0), 0u) << announcement;
  ASSERT_TRUE(PollUntil(w, [&] { return WireAvailable(w) == 1; }));
  EXPECT_EQ(TakeAll(w), "k");
  // Nobody is listening any more.
  int second = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_NE(connect(second, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(second);
  WireClose(w);
  EXPECT_EQ(ReadSome(caller), "");  // the module's own connection is closed with the wire
  close(caller);
}

// SIGTERM or SIGHUP while the module waits for its caller: nobody comes, the wait ends.
TEST_F(WireEndpointTest, AStartUpWaitForACallerEndsOnEitherSignal) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    MachineReset(TestBoard());
    announcement.clear();
    std::thread signaller([sig] {
      AwaitAnnouncement();
      kill(getpid(), sig);
    });
    std::string error;
    Wire* w =
        WireOpenListen("127.0.0.1", "0", EndpointWait{RecordAnnouncement, ComWaitGivesUp}, error);
    signaller.join();
    EXPECT_EQ(w, nullptr);
    EXPECT_NE(error.find("no caller came"), std::string::npos) << error;
  }
}

// SIGTERM or SIGHUP while a tcp: connection is still being made (the listener's queue is
// full, so the handshake never completes): the attempt ends at once, not at its time-out.
TEST_F(WireEndpointTest, AConnectionAttemptEndsOnEitherSignal) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // Fill the accept queue; the connections beyond it wait in SYN_SENT.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(f);
  }
  for (int sig : {SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig);
    MachineReset(TestBoard());
    std::thread signaller([sig] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(getpid(), sig);
    });
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    Wire* w = WireOpenTcp("127.0.0.1", port, EndpointWait{nullptr, ComWaitGivesUp}, error);
    const auto took = std::chrono::steady_clock::now() - started;
    signaller.join();
    EXPECT_EQ(w, nullptr);
    EXPECT_NE(error.find("terminated while connecting"), std::string::npos) << error;
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  for (int f : fillers) close(f);
  close(listener);
}

TEST_F(WireEndpointTest, PtyShowsItsNameAndAClosedTerminalIsAnIoError) {
  announcement.clear();
  int slave = -1;
  std::thread caller([&] {
    const std::string line = AwaitAnnouncement();
    slave = open(line.substr(line.find("/dev/")).c_str(), O_RDWR | O_NOCTTY);
  });
  std::string error;
  Wire* w = WireOpenPty(EndpointWait{RecordAnnouncement, ComWaitGivesUp}, error);
  caller.join();
  ASSERT_NE(w, nullptr) << error;
  ASSERT_GE(slave, 0);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  ASSERT_EQ(write(slave, "p", 1), 1);
  ASSERT_TRUE(PollUntil(w, [&] { return WireAvailable(w) == 1; }));
  EXPECT_EQ(TakeAll(w), "p");
  WireSend(w, 'q');
  WirePush(w);
  WirePoll(w, MachineNowUs());
  EXPECT_EQ(ReadSome(slave), "q");
  close(slave);
  EXPECT_TRUE(PollUntil(w, [&] { return !WireConnected(w); }));
  WireClose(w);
}

int supervisorCalls = 0;
void CountSupervisor() {
  ++supervisorCalls;
}

TEST_F(WireEndpointTest, HangUpSignalDropsEveryLineAndTerminateIsLeftToTheSupervisor) {
  Wire* a = WireOpenMemory();
  Wire* b = WireOpenMemory();
  supervisorCalls = 0;
  MachineSetSupervisor(CountSupervisor);
  raise(SIGHUP);
  raise(SIGTERM);
  MachinePump();
  EXPECT_FALSE(WireConnected(a));
  EXPECT_FALSE(WireConnected(b));
  EXPECT_TRUE(MachineHangUpSeen());
  EXPECT_TRUE(SignalTerminateRequested());
  EXPECT_EQ(KeyboardPending(), 0);  // no key stands for the signal
  EXPECT_EQ(supervisorCalls, 0);    // a pump is no wait
  IdleWait(5);
  EXPECT_EQ(supervisorCalls, 1);
  WireClose(a);
  WireClose(b);
}

// A caller who stops reading: once the socket and the wire are full, the idle wait blocks
// until the caller reads again (a UART whose shift register holds a byte the wire cannot
// take has no event of its own), and everything arrives in order afterwards.
TEST_F(WireEndpointTest, AStalledLineLetsTheIdleWaitBlockUntilTheCallerReadsAgain) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string error;
  Wire* w = WireOpenFd(sv[0], error);
  ASSERT_NE(w, nullptr) << error;
  UartConfig config;
  config.nopace = true;
  Uart16550* uart = UartAttach(config, w);
  ASSERT_NE(uart, nullptr);
  constexpr uint16_t kBase = 0x3F8;
  Outp(kBase + 3, 0x03);  // 8N1
  Outp(kBase + 4, 0x0B);  // DTR, RTS, OUT2
  std::string sent;
  for (int i = 0; sent.size() < 200000 && i < 400000; ++i) {
    if ((Inp(kBase + 5) & 0x20) == 0) break;  // the transmitter holds a byte: stalled
    const char c = char('a' + sent.size() % 26);
    Outp(kBase, uint8_t(c));
    sent += c;
  }
  ASSERT_LT(sent.size(), 200000u) << "the line never filled";
  const auto start = std::chrono::steady_clock::now();
  int waits = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(300)) {
    IdleWait(55);
    ++waits;
  }
  EXPECT_LE(waits, 12) << "the idle wait spun on a stalled line";
  // The caller reads again, and the program waits for room as it does on a stalled line: in
  // the idle wait, which wakes once the socket has room. A second with nothing more to read
  // ends the reading.
  std::string got;
  while (got.size() < sent.size()) {
    IdleWait(55);
    const std::string more = ReadSome(sv[1]);
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(got, sent);
  MachineReset(TestBoard());
  close(sv[1]);
}

TEST_F(WireEndpointTest, DtrHeldLowHangsUpOnlyAConnectionTheModuleOpened) {
  UseVirtualClock(0);
  for (bool fossil : {false, true}) {
    for (bool owned : {true, false}) {
      MachineReset(TestBoard());
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      Wire* w =
          WireOpenDescriptors(owned ? WireEndpoint::Tcp : WireEndpoint::Fd, sv[0], sv[0], owned);
      // DTR low for 300 ms, up again, then low for good.
      auto setDtr = [fossil](bool on) {
        if (fossil) {
          Registers r;
          r.setAh(0x06);
          r.setAl(on ? 1 : 0);
          Intr(0x14, r);
        } else {
          Outp(0x3FC, on ? 0x0B : 0x0A);
        }
      };
      if (fossil) {
        FossilConfig config;
        FossilAttach(config, w);
        Registers r;
        r.setAh(0x04);
        Intr(0x14, r);
      } else {
        UartAttach(UartConfig{}, w);
      }
      setDtr(false);
      MachineRigRun(300);
      setDtr(true);  // a short drop is not a hang-up
      MachineRigRun(10);
      setDtr(false);
      MachineRigRun(600);
      pollfd p{sv[1], POLLIN, 0};
      poll(&p, 1, 0);
      EXPECT_EQ(bool(p.revents & (POLLIN | POLLHUP)), owned)
          << "owned " << owned << " fossil " << fossil;
      EXPECT_EQ(WireConnected(w), !owned) << "owned " << owned << " fossil " << fossil;
      MachineReset(TestBoard());
      if (!owned) close(sv[0]);
      close(sv[1]);
    }
  }
  UseRealClock();
}

}  // namespace
