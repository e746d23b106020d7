#include "platform/host/clock.h"

#include <gtest/gtest.h>

#include "platform/pc/machine.h"
#include "tests/support/machine_rig.h"

namespace {

int hookCalls = 0;
void CountHook() {
  ++hookCalls;
}

class VirtualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    MachineReset(TestBoard());
    hookCalls = 0;
  }
  void TearDown() override { MachineReset(TestBoard()); }
};

TEST_F(VirtualClock, TickCountFallsBackToZeroAtMidnight) {
  UseVirtualClock(kMsPerDay - 100);
  EXPECT_EQ(BiosTickCount(), 1573038u);
  int64_t monotonic = ClockMonotonicMs();
  AdvanceVirtualClock(200);
  EXPECT_EQ(ClockMsOfDay(), 100);
  EXPECT_EQ(BiosTickCount(), 1u);
  EXPECT_EQ(ClockMonotonicMs(), monotonic + 200) << "the monotonic count goes on";
  UseVirtualClock(kMsPerDay / 2);
  EXPECT_EQ(BiosTickCount(), kTicksPerDay / 2);
}

uint32_t CountInMemory() {
  uint32_t count = 0;
  for (int i = 3; i >= 0; --i) count = (count << 8) | PeekByte(0x40, uint16_t(0x6C + i));
  return count;
}

// The timer's interrupt keeps the count at 0040:006C: it stands between looks at the time,
// follows every move of the clock at once, and falls back to 0 after a day's worth of ticks.
TEST_F(VirtualClock, TheTimerKeepsTheCountInMemory) {
  UseVirtualClock(kMsPerDay - 100);
  EXPECT_EQ(BiosTickCountNow(), 1573038u);
  EXPECT_EQ(CountInMemory(), 1573038u);
  AdvanceVirtualClock(50);
  EXPECT_EQ(BiosTickCountNow(), 1573039u) << "a tick every 54.9 ms";
  AdvanceVirtualClock(150);
  EXPECT_EQ(BiosTickCountNow(), 1u);
  EXPECT_EQ(CountInMemory(), 1u);
  AdvanceVirtualClock(kMsPerDay);
  EXPECT_EQ(BiosTickCountNow(), 1u) << "a day later";
  MachineReset(TestBoard());
  EXPECT_EQ(CountInMemory(), 1u) << "the reset machine takes the count from the clock anew";
  UseVirtualClock(kMsPerDay / 2);
  EXPECT_EQ(BiosTickCountNow(), kTicksPerDay / 2);
}

int supervisions = 0;
void CountSupervision() {
  ++supervisions;
}

// A delay lets the supervisor look every quarter second of its time, but never while the
// program has interrupts off or inside the supervisor.
TEST_F(VirtualClock, DelayLetsTheSupervisorLookAtMainLevelOnly) {
  UseVirtualClock(12 * 3600 * 1000);
  MachineSetSupervisor(CountSupervision);
  supervisions = 0;
  DelayMs(1000);
  EXPECT_EQ(supervisions, 4);
  const bool previous = DisableInterrupts();
  DelayMs(1000);
  RestoreInterrupts(previous);
  EXPECT_EQ(supervisions, 4);
  MachineSetSupervisor([] {
    ++supervisions;
    DelayMs(500);  // a wait of the supervisor's own starts no second look
  });
  DelayMs(250);
  EXPECT_EQ(supervisions, 5);
}

TEST_F(VirtualClock, DelayAdvancesAtOnceWithoutTheIdleHook) {
  UseVirtualClock(12 * 3600 * 1000);
  TestBoard();  // the idle hook is set on the test binary's board
  SetIdleHook(CountHook);
  int64_t monotonic = ClockMonotonicMs();
  DelayMs(3000);
  EXPECT_EQ(ClockMsOfDay(), 12 * 3600 * 1000 + 3000);
  EXPECT_EQ(ClockMonotonicMs(), monotonic + 3000);
  EXPECT_EQ(hookCalls, 0) << "a wait never types for the scripted caller";
  DelayMs(0);
  EXPECT_EQ(ClockMsOfDay(), 12 * 3600 * 1000 + 3000);
}

TEST_F(VirtualClock, TimeOfDayFields) {
  UseVirtualClock(((23 * 60 + 59) * 60 + 58) * 1000 + 990);
  TimeOfDay t = CurrentTimeOfDay();
  EXPECT_EQ(t.hours, 23);
  EXPECT_EQ(t.minutes, 59);
  EXPECT_EQ(t.seconds, 58);
  EXPECT_EQ(t.hundredths, 99);
  DelayMs(1500);
  t = CurrentTimeOfDay();
  EXPECT_EQ(t.hours * 10000 + t.minutes * 100 + t.seconds, 0);
  EXPECT_EQ(t.hundredths, 49);
}

// The host's wall clock steps while the PC runs: the tick count and the time of day go on
// from where they stood, and midnight comes when a day's worth of ticks has passed.
TEST_F(VirtualClock, WallClockStepsMoveNeitherTheTicksNorTheTimeOfDay) {
  constexpr int64_t kHour = 3600 * 1000;
  const struct {
    const char* name;
    int64_t startMs;
    int64_t stepMs;
  } cases[] = {
      {"NTP correction back 1 s", 12 * kHour, -1000},
      {"summer time starts", 2 * kHour, kHour},
      {"summer time ends", 3 * kHour, -kHour},
      {"the wall passes midnight first", kMsPerDay - 1000, 1500},
      {"the wall falls back an hour before midnight", kMsPerDay - 1000, -kHour},
  };
  for (const auto& c : cases) {
    UseVirtualClock(c.startMs);
    const uint32_t tick = BiosTickCount();
    StepVirtualWallClock(c.stepMs);
    EXPECT_EQ(BiosTickCount(), tick) << c.name;
    EXPECT_EQ(ClockMsOfDay(), c.startMs) << c.name;
    AdvanceVirtualClock(2000);
    const int64_t ms = (c.startMs + 2000) % kMsPerDay;
    EXPECT_EQ(ClockMsOfDay(), ms) << c.name;
    EXPECT_EQ(BiosTickCount(), uint32_t(ms * kTicksPerDay / kMsPerDay)) << c.name;
    const TimeOfDay t = CurrentTimeOfDay();
    EXPECT_EQ((t.hours * 60 + t.minutes) * 60 + t.seconds, ms / 1000) << c.name;
  }
}

TEST(RealClock, DelayWaitsAtLeastTheTime) {
  MachineRig rig;
  UseRealClock();
  int64_t start = ClockMonotonicMs();
  DelayMs(30);
  int64_t elapsed = ClockMonotonicMs() - start;
  EXPECT_GE(elapsed, 30);
  int64_t ms = ClockMsOfDay();
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, kMsPerDay);
  UseVirtualClock(0);
}

}  // namespace
