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
  const PlayerRecord before = site.Record();
  const std::string epitaph = std::string("Rode in on ") + (c.fossil ? "FOSSIL" : "UART");

  const char* com1 = c.line == Line::ListenTelnet ? "listen:127.0.0.1:0,telnet,nopace"
                     : c.line == Line::SocketPair ? "fd:3,nopace"
                                                  : "stdio,nopace";
  RemoteCall call(site, {.com1 = com1},
                  c.line == Line::ListenTelnet ? TelnetClient::Agree : TelnetClient::Off);
  ASSERT_TRUE(call.ready()) << call.module().output();
  ModuleProcess* module = &call.module();
  CallerLine* caller = call.caller();
  const int port = call.port();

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
