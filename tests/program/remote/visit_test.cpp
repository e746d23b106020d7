#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/remote_rig.h"

// A short visit by a remote caller, with the built module as its own process, over each kind
// of line a BBS hands a door and through each of the two serial drivers.

namespace {

enum class Line : uint8_t { ListenTelnet, SocketPair, StandardIo };

struct VisitCase {
  const char* name;
  Line line;
  bool fossil;
};

constexpr VisitCase kVisits[] = {
    {"listen with telnet, UART", Line::ListenTelnet, false},
    {"listen with telnet, FOSSIL", Line::ListenTelnet, true},
    {"inherited socket pair, UART", Line::SocketPair, false},
    {"inherited socket pair, FOSSIL", Line::SocketPair, true},
    {"standard input and output, UART", Line::StandardIo, false},
    {"standard input and output, FOSSIL", Line::StandardIo, true},
};

std::string HeadstoneOf(const std::string& name, const std::string& epitaph) {
  return name + "`2's tombstone reads, \"`0" + epitaph + "`2\"";
}

void PlayVisit(const VisitCase& c) {
  SCOPED_TRACE(c.name);
  RemoteSite site({.fossil = c.fossil});
  ASSERT_TRUE(site.ready());
  site.AgeDropFile();
  const PlayerRecord before = site.Record();
  const std::string epitaph = std::string("Rode in on ") + (c.fossil ? "FOSSIL" : "UART");

  std::unique_ptr<ModuleProcess> module;
  std::unique_ptr<CallerLine> caller;
  int port = -1;
  switch (c.line) {
    case Line::ListenTelnet: {
      module = std::make_unique<ModuleProcess>(
          site, ModuleLaunch{.com1 = "listen:127.0.0.1:0,telnet,nopace"});
      port = module->AnnouncedPort();
      ASSERT_GT(port, 0) << module->output();
      const int fd = ConnectLoopback(port);
      ASSERT_GE(fd, 0);
      caller = std::make_unique<CallerLine>(fd, TelnetClient::Agree);
      break;
    }
    case Line::SocketPair: {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      module = std::make_unique<ModuleProcess>(
          site, ModuleLaunch{.com1 = "fd:3,nopace", .passFd = pair[1]});
      close(pair[1]);
      caller = std::make_unique<CallerLine>(pair[0]);
      break;
    }
    case Line::StandardIo: {
      int toModule[2], fromModule[2];
      ASSERT_EQ(pipe2(toModule, O_CLOEXEC), 0);
      ASSERT_EQ(pipe2(fromModule, O_CLOEXEC), 0);
      module = std::make_unique<ModuleProcess>(
          site,
          ModuleLaunch{.com1 = "stdio,nopace", .stdinFd = toModule[0], .stdoutFd = fromModule[1]});
      close(toModule[0]);
      close(fromModule[1]);
      caller = std::make_unique<CallerLine>(fromModule[0], toModule[1]);
      break;
    }
  }
  ASSERT_TRUE(module->started());

  PlayShortVisit(*caller, epitaph);
  EXPECT_EQ(module->Wait(), 0) << module->output();

  if (c.line == Line::ListenTelnet) {
    // The module offered to echo and to suppress go-ahead before anything else.
    ASSERT_GE(caller->commands().size(), 2u);
    EXPECT_EQ(caller->commands()[0], (TelnetCommand{kWill, kOptEcho}));
    EXPECT_EQ(caller->commands()[1], (TelnetCommand{kWill, kOptSga}));
    EXPECT_TRUE(NothingListensOn(port));
  }
  // Nothing in the visit changes the record: written back byte for byte.
  const PlayerRecord after = site.Record();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(site.Headstones(), std::vector<std::string>{HeadstoneOf("Sir Gallop", epitaph)});
  ASSERT_TRUE(site.DropFileRewritten());
  const std::vector<std::string> drop = site.DropLines();
  ASSERT_EQ(drop.size(), 14u);
  EXPECT_EQ(drop[4], "59");  // minutes left after a visit of a few seconds
  EXPECT_EQ(drop[8], "1");
  EXPECT_EQ(drop[11], c.fossil ? "FOSSIL" : "INTERNAL");
}

TEST(RemoteVisit, ShortVisitOverEveryLineAndDriver) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  // The visits are independent processes; they run side by side to keep the suite short.
  std::vector<std::thread> visits;
  for (const VisitCase& c : kVisits) visits.emplace_back([&c] { PlayVisit(c); });
  for (std::thread& t : visits) t.join();
  EXPECT_EQ(ChildProcessCount(), 0);
}

}  // namespace
