#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "data/player_record.h"
#include "tests/support/remote_rig.h"

// The built program on a socket pair, in real time: the time limit running out in the
// middle of the race, and SIGTERM while the caller is asked to press a key.

namespace {

using Clock = std::chrono::steady_clock;

std::string Bytes(const PlayerRecord& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// The module on one end of a socket pair (its descriptor 3), the caller on the other.
struct SocketRun {
  RemoteSite site;
  PlayerRecord start;
  int pair[2] = {-1, -1};
  std::unique_ptr<ModuleProcess> module;
  std::unique_ptr<CallerLine> caller;

  SocketRun(const RemoteSiteOptions& options, const std::string& line) : site(options) {
    if (!site.ready()) return;
    start = site.Record();
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    module = std::make_unique<ModuleProcess>(
        site, ModuleLaunch{.com1 = "fd:3," + line, .passFd = pair[1]});
    close(pair[1]);
    caller = std::make_unique<CallerLine>(pair[0]);
  }
  bool ready() const { return caller != nullptr && module->started(); }
};

TEST(BuiltProgram, TimeLimitRunsOutInTheMiddleOfTheRace) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or the host tool is not built";
  // One minute, and a line of 1200 baud with a one-line title: the track is drawn after
  // about half a minute and the race needs more than a minute of line time.
  SocketRun run({.minutes = 1, .titleArt = "The Dust Mile\r\n", .marked = true}, "baud=1200");
  ASSERT_TRUE(run.ready());
  const auto started = Clock::now();
  CallerLine& caller = *run.caller;
  ASSERT_TRUE(caller.Expect(kPressAnyKey, nullptr, 30000)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt, nullptr, 30000)) << caller.received();
  caller.Type("d");
  ASSERT_TRUE(caller.Expect(kBetPrompt, nullptr, 45000)) << caller.received();
  caller.Type("100\r");
  ASSERT_TRUE(caller.Expect(kLanePrompt, nullptr, 15000)) << caller.received();
  caller.Type("3\r");
  ASSERT_TRUE(caller.Expect("GO!!!!!!!!!!!!!!!", nullptr, 15000)) << caller.received();
  const auto raceStarted = Clock::now();
  ASSERT_LT(raceStarted - started, std::chrono::seconds(55)) << "the race started too late";

  EXPECT_EQ(run.module->Wait(90000), 0);
  caller.Drain(300);
  const auto ended = run.module->endedAt();
  // The minute ran out (and the abort's pause passed) while horses were still running.
  EXPECT_GE(ended - started, std::chrono::seconds(60));
  EXPECT_LT(ended - started, std::chrono::seconds(66));
  EXPECT_EQ(caller.received().find("Winner"), std::string::npos);
  // No payout: the abort path wrote the record with the bet taken as the race started, the
  // drop file has no minutes left, and the module's own record is not saved.
  PlayerRecord want = run.start;
  want.gold -= 100;
  want.sleepsAtInn = 0;
  want.clearOnAbortFlag = 0;
  EXPECT_EQ(Bytes(run.site.Record()), Bytes(want));
  EXPECT_TRUE(run.site.DropFileRewritten());
  EXPECT_EQ(run.site.DropLines().at(4), "0");
  EXPECT_FALSE(run.site.module.exists("plyrace.dat"));
}

TEST(BuiltProgram, SigtermWhileThePressAnyKeyPromptWaitsEndsTheVisitAtOnce) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or the host tool is not built";
  SocketRun run({.marked = true}, "nopace");
  ASSERT_TRUE(run.ready());
  CallerLine& caller = *run.caller;
  ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
  caller.Drain(200);
  const auto sent = Clock::now();
  kill(run.module->pid(), SIGTERM);
  EXPECT_EQ(run.module->Wait(10000), 0);
  EXPECT_LT(run.module->endedAt() - sent, std::chrono::seconds(2));
  caller.Drain(200);
  EXPECT_NE(caller.received().find("Returning TO BBS, please stAND-by...."), std::string::npos)
      << caller.received();
  // The sysop's kick-off: the record written as loaded, flags untouched.
  EXPECT_EQ(Bytes(run.site.Record()), Bytes(run.start));
  EXPECT_TRUE(run.site.DropFileRewritten());
  EXPECT_FALSE(run.site.module.exists("plyrace.dat"));
}

}  // namespace
