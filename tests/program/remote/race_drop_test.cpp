#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/remote_rig.h"

// The caller's line drops while the horses run: the visit ends as a lost carrier does, and
// the saved record holds the caller's gold with the bet taken.

namespace {

constexpr int32_t kBet = 100;

enum class Drop : uint8_t { Close, HangUpSignal };

struct DropCase {
  const char* name;
  Drop drop;
};

void DropMidRace(const DropCase& c) {
  SCOPED_TRACE(c.name);
  RemoteSite site;
  ASSERT_TRUE(site.ready());
  PlayerRecord start = site.Record();
  ASSERT_GT(+start.gold, kBet);
  start.clearOnAbortFlag = 5;  // only a visit cut short clears it
  site.SetRecord(start);
  // At 19200 baud the race runs for some seconds of line time.
  RemoteCall call(site, {.com1 = "fd:3,baud=19200"});
  ASSERT_TRUE(call.ready());
  ModuleProcess& module = call.module();
  CallerLine& caller = *call.caller();
  ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  caller.Type("d");
  ASSERT_TRUE(caller.Expect(kBetPrompt)) << caller.received();
  caller.Type(std::to_string(kBet) + "\r");
  ASSERT_TRUE(caller.Expect(kLanePrompt)) << caller.received();
  caller.Type("1\r");
  ASSERT_TRUE(caller.Expect("GO!!!!!!!!!!!!!!!")) << caller.received();
  caller.Drain(200);
  ASSERT_EQ(caller.received().find("Winner"), std::string::npos) << "the race ended too soon";
  if (c.drop == Drop::Close) {
    caller.Close();
  } else {
    kill(module.pid(), SIGHUP);
  }
  EXPECT_EQ(module.Wait(10000), 0) << module.output();
  const PlayerRecord after = site.Record();
  EXPECT_EQ(+after.gold, start.gold - kBet);
  EXPECT_EQ(+after.clearOnAbortFlag, 0) << "saved as a lost carrier saves it";
  EXPECT_TRUE(site.DropFileRewritten());
}

TEST(RemoteRace, LineDroppedWhileTheHorsesRunSavesTheGoldWithoutTheBet) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  const DropCase cases[] = {{"line closed", Drop::Close}, {"hang-up signal", Drop::HangUpSignal}};
  std::vector<std::thread> runs;
  for (const DropCase& c : cases) runs.emplace_back([&c] { DropMidRace(c); });
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(ChildProcessCount(), 0);
}

}  // namespace
