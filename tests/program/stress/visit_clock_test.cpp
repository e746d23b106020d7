#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/host/program.h"
#include "platform/pc/keyboard.h"
#include "tests/support/host_files.h"
#include "tests/support/remote_rig.h"
#include "tests/support/stress_line.h"
#include "transport/timers.h"

// Whole visits run in process under the virtual clock, the caller on a socket answered from
// the idle wait: the time limit running out in the middle of the chat, midnight passing
// during a visit, and visits that end while the ghost's copy is open. (The race reseeds its
// generator from the time of day, which stands still under the virtual clock while no
// horse moves, so the race is left to the test that runs the built program.)

namespace {

constexpr int64_t kMsPerSecond = 1000;
constexpr uint8_t kF2 = 0x3C;
constexpr char kTimeLimitMessage[] = "(*** Time limit exceeded ***)";
constexpr char kKeyboardTimeout[] = "Keyboard Timeout!";

// The local screen as it stood when the program began to end, before the door layer's
// shutdown cleared it (the handler runs first, having been registered last).
std::string screenAtExit;
void CaptureScreenAtExit() {
  screenAtExit = ScreenText();
}
void CaptureAtExit() {
  screenAtExit.clear();
  RegisterExitHandler(CaptureScreenAtExit);
}

int64_t At(int hours, int minutes, int seconds) {
  return ((int64_t(hours) * 60 + minutes) * 60 + seconds) * kMsPerSecond;
}

// The caller's record as the abort path writes it: the two flags of a cut-short visit cleared.
PlayerRecord Aborted(PlayerRecord r) {
  r.sleepsAtInn = 0;
  r.clearOnAbortFlag = 0;
  return r;
}

std::string Bytes(const PlayerRecord& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// A site whose caller has a flag set that only the abort path clears.
struct Site {
  RemoteSite site;
  PlayerRecord start;
  explicit Site(int minutes)
      : site(RemoteSiteOptions{.minutes = minutes, .marked = true}), start(site.Record()) {}
};

// The caller types nothing for the seconds given: the clock moves one second at each of the
// module's idle waits, so the module looks at its timers in between, as it would.
std::vector<StressStep> Quiet(int64_t ms) {
  std::vector<StressStep> steps;
  for (int64_t left = ms; left > 0; left -= kMsPerSecond) {
    const int64_t step = left < kMsPerSecond ? left : kMsPerSecond;
    steps.push_back({"", "", [step] { AdvanceVirtualClock(step); }});
  }
  return steps;
}

// The seconds a status line time field shows ("    57:05" is 3425).
int FieldSeconds(const std::string& field) {
  int minutes = -1, seconds = -1;
  if (std::sscanf(field.c_str(), "%d:%d", &minutes, &seconds) != 2) return -1;
  return minutes * 60 + seconds;
}

TEST(VisitClock, TimeLimitRunsOutDuringTheChat) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or the host tool is not built";
  Site s(2);
  ASSERT_TRUE(s.site.ready());
  StressLine caller("nopace");
  const int code =
      caller.Run(s.site, {{kMainMenuPrompt, "", [] { KeyboardPushExtended(kF2); }},
                          {"A higher power appears before you!", "hello sysop"},
                          {"hello sysop", "", [] {
                             CaptureAtExit();
                             AdvanceVirtualClock((TimeLimitSecondsLeft() + 1) * kMsPerSecond);
                           }}});
  EXPECT_EQ(code, 0);
  ASSERT_EQ(caller.stepsDone(), 3u) << caller.text();
  EXPECT_NE(screenAtExit.find(kTimeLimitMessage), std::string::npos) << screenAtExit;
  EXPECT_NE(screenAtExit.find("hello sysop"), std::string::npos) << screenAtExit;
  EXPECT_EQ(Bytes(s.site.Record()), Bytes(Aborted(s.start)));
  EXPECT_EQ(s.site.DropLines().at(4), "0");
}

// Midnight: the BIOS tick count falls back to 0 while the timers run.
struct MidnightCase {
  const char* name;
  int64_t startMs;
  int minutes;
  int64_t quietAtMenuMs;     // the caller types nothing this long at the main menu
  int64_t quietAtStablesMs;  // then (when not 0) this long at the stables menu
  const char* message;       // the abort's message, or empty: the caller goes back to town
};

class VisitOverMidnight : public ::testing::TestWithParam<MidnightCase> {};

TEST_P(VisitOverMidnight, TimersAndStatusLineRunOn) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or the host tool is not built";
  const MidnightCase& c = GetParam();
  Site s(c.minutes);
  ASSERT_TRUE(s.site.ready());
  StressLine caller("nopace");
  int secondsLeftAtStables = -1;
  std::string fieldAtStables;
  std::vector<StressStep> steps = {{kMainMenuPrompt, "", CaptureAtExit}};
  for (StressStep& q : Quiet(c.quietAtMenuMs)) steps.push_back(q);
  steps.push_back({"", "s"});
  steps.push_back({kStablesPrompt, "", [&] {
                     secondsLeftAtStables = TimeLimitSecondsLeft();
                     fieldAtStables = StatusTimeField();
                   }});
  for (StressStep& q : Quiet(c.quietAtStablesMs)) steps.push_back(q);
  steps.push_back({"", "d"});
  steps.push_back({kMainMenuPrompt, "t"});
  const int code = caller.Run(s.site, steps, c.startMs);
  EXPECT_EQ(code, 0);
  const int64_t endMs = ClockMsOfDay();
  EXPECT_LT(endMs, c.startMs) << "the visit did not pass midnight";
  const int64_t spentMs = endMs + kMsPerDay - c.startMs;

  if (secondsLeftAtStables >= 0) {
    // The field counts down from the caller's minutes, not from a day or from nothing.
    EXPECT_GT(secondsLeftAtStables, 0);
    EXPECT_LE(secondsLeftAtStables, c.minutes * 60);
    EXPECT_NEAR(FieldSeconds(fieldAtStables), secondsLeftAtStables, 2) << fieldAtStables;
  }
  const std::vector<std::string> drop = s.site.DropLines();
  ASSERT_EQ(drop.size(), 14u);
  const int64_t leftAtEnd = int64_t(c.minutes) * 60 - spentMs / 1000;
  if (*c.message) {
    EXPECT_NE(screenAtExit.find(c.message), std::string::npos) << screenAtExit;
    EXPECT_EQ(Bytes(s.site.Record()), Bytes(Aborted(s.start)));
  } else {
    EXPECT_EQ(screenAtExit.find("***"), std::string::npos) << screenAtExit;
    EXPECT_EQ(caller.stepsDone(), steps.size());
    EXPECT_EQ(Bytes(s.site.Record()), Bytes(s.start));
    EXPECT_TRUE(s.site.module.exists("plyrace.dat"));
  }
  // The minutes handed back are those left by the clock, across midnight.
  const int minutesBack = std::stoi(drop[4]);
  EXPECT_GE(minutesBack, leftAtEnd > 0 ? (leftAtEnd - 1) / 60 : 0) << drop[4];
  EXPECT_LE(minutesBack, leftAtEnd > 0 ? leftAtEnd / 60 : 0) << drop[4];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VisitOverMidnight,
    ::testing::Values(
        // Quiet for 170 seconds across midnight: less than the keyboard time-out.
        MidnightCase{"quiet_170_s", At(23, 58, 30), 60, 170 * kMsPerSecond, 0, ""},
        // Quiet for 181 seconds across midnight: the keyboard time-out.
        MidnightCase{"quiet_181_s", At(23, 59, 0), 60, 181 * kMsPerSecond, 0, kKeyboardTimeout},
        // Two minutes from 23:59: still a few seconds left at 00:00:55, gone ten seconds later.
        MidnightCase{"limit_after_midnight", At(23, 59, 0), 2, 115 * kMsPerSecond,
                     10 * kMsPerSecond, kTimeLimitMessage}),
    [](const ::testing::TestParamInfo<MidnightCase>& param) { return param.param.name; });

// The ghost's private copy of the player file: gone however the visit ends while it is open.
struct GhostEnd {
  const char* name;
  bool hangUp;  // otherwise SIGTERM
};

class GhostCopyAtTheEnd : public ::testing::TestWithParam<GhostEnd> {};

TEST_P(GhostCopyAtTheEnd, IsRemoved) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or the host tool is not built";
  const GhostEnd& c = GetParam();
  Site s(60);
  ASSERT_TRUE(s.site.ready());
  StressLine caller("nopace");
  const int code = caller.Run(s.site, {{kMainMenuPrompt, "g"},
                                       {kGraveyardPrompt, "w"},
                                       {kEpitaphPrompt, "I am a ghost.\r"},
                                       {"forest fights for one player's stats? (Y/N):", "y"},
                                       {"Who?", "gallop\r"},
                                       {"Do you mean Sir Gallop? (Y/N): ", "y"},
                                       {"'s Stats...", "", [&] {
                                          if (c.hangUp) {
                                            caller.HangUp();
                                          } else {
                                            raise(SIGTERM);
                                          }
                                        }}});
  EXPECT_EQ(code, 0);
  ASSERT_EQ(caller.stepsDone(), 7u) << caller.text();
  EXPECT_FALSE(s.site.module.exists("player.0"));
  EXPECT_FALSE(s.site.host.exists("player.daX"));
  // The two forest fights were paid; the flags tell which way the visit ended.
  PlayerRecord want = c.hangUp ? Aborted(s.start) : s.start;
  want.forestFights = int16_t(want.forestFights - 2);
  EXPECT_EQ(Bytes(s.site.Record()), Bytes(want));
}

INSTANTIATE_TEST_SUITE_P(Ends, GhostCopyAtTheEnd,
                         ::testing::Values(GhostEnd{"line_dropped", true},
                                           GhostEnd{"sigterm", false}),
                         [](const ::testing::TestParamInfo<GhostEnd>& param) {
                           return param.param.name;
                         });

}  // namespace
