#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "data/drop_file.h"
#include "data/player_record.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"
#include "tests/support/harness.h"
#include "transport/timers.h"

// The host's wall clock steps during a visit (an NTP correction, summer time starting or
// ending): the caller's time-out, time limit and the status line's time field run on as if
// nothing had happened.

namespace {

constexpr int64_t kHourMs = 3600 * 1000;

// The seconds the status line's time field shows ("    59:50" is 3590).
int StatusFieldSeconds() {
  std::string row = ScreenRow(25);
  row.resize(kScreenColumns, ' ');
  int minutes = -1, seconds = -1;
  if (std::sscanf(row.substr(69, 9).c_str(), "%d:%d", &minutes, &seconds) != 2) return -1;
  return minutes * 60 + seconds;
}

TEST(WallClockStep, TimersAndTheTimeLeftRunOn) {
  const struct {
    const char* name;
    int64_t stepMs;
  } cases[] = {
      {"NTP correction back 1 s", -1000},
      {"summer time starts", kHourMs},
      {"summer time ends", -kHourMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir host;
    StartDoorForTest(true);
    host.write("PLAYER.DAT", std::string(kPlayerRecordSize, '\0'));
    doorState.playerFilePath = host.file("PLAYER.DAT");
    dropInfo.recordNumber = 0;
    // Ten quiet seconds, a key, and the step a moment after it.
    AdvanceVirtualClock(10 * 1000);
    ScriptDoorKeys({Caller("a"), Caller("b")});
    ASSERT_EQ(ExitCodeOf([] { EXPECT_EQ(DoorReadKey(), 'a'); }), kProgramWentOn);
    AdvanceVirtualClock(200);
    StepVirtualWallClock(c.stepMs);
    const int ended = ExitCodeOf([] { EXPECT_EQ(DoorReadKey(), 'b'); });
    EXPECT_EQ(ended, kProgramWentOn) << "the visit ended:\n" << ScreenText();
    if (ended != kProgramWentOn) continue;

    EXPECT_NEAR(TimerSecondsLeft(doorState.inactivityTimer), 180, 1);
    EXPECT_NEAR(TimerSecondsLeft(doorState.timeLimitTimer), 3600 - 10, 1);
    doorState.timeShowCountdown = 0;
    ShowTimeLeft();
    EXPECT_NEAR(StatusFieldSeconds(), 3600 - 10, 1);
    // The caller's three minutes of quiet still end the visit, after three minutes.
    SetIdleHook(nullptr);
    const int64_t quietFrom = ClockMonotonicMs();
    EXPECT_EQ(ExitCodeOf([] { DoorReadKey(); }), 0);
    EXPECT_NEAR(double(ClockMonotonicMs() - quietFrom), 181000.0, 1500.0);
    EXPECT_NE(ScreenText().find("Keyboard Timeout!"), std::string::npos);
  }
}

}  // namespace
