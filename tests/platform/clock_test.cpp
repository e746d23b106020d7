/*
 * Checks the millisecond clock and what is derived from it: the BIOS tick count, the time-of-day
 * fields and delays. The fixture resets the machine around each test, which then sets its own
 * virtual start time, so the expected values are exact. The last test runs on real time and can
 * only check bounds.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include "platform/machine.h"

namespace {

int hookCalls = 0;
void CountHook() {
  ++hookCalls;
}

class VirtualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    MachineReset();
    hookCalls = 0;
  }
  void TearDown() override { MachineReset(); }
};

TEST_F(VirtualClock, TickCountFallsBackToZeroAtMidnight) {
  UseVirtualClock(kMsPerDay - 100);
  // About 18.2 ticks pass in a second, so 100 ms is 1.82 ticks. The fraction is cut off: the count
  // stands two below a day's worth here, and at 1 when 100 ms of the new day have passed.
  EXPECT_EQ(BiosTickCount(), 1573038u);
  int64_t monotonic = ClockMonotonicMs();
  AdvanceVirtualClock(200);
  EXPECT_EQ(ClockMsOfDay(), 100);
  EXPECT_EQ(BiosTickCount(), 1u);
  EXPECT_EQ(ClockMonotonicMs(), monotonic + 200) << "the monotonic count goes on";
  UseVirtualClock(kMsPerDay / 2);
  EXPECT_EQ(BiosTickCount(), kTicksPerDay / 2);
}

TEST_F(VirtualClock, DelayAdvancesAtOnceWithoutTheIdleHook) {
  UseVirtualClock(12 * 3600 * 1000);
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
  // 23:59:58.99 plus 1.5 s is 00:00:00.49, so the carry runs through all the fields.
  DelayMs(1500);
  t = CurrentTimeOfDay();
  EXPECT_EQ(t.hours * 10000 + t.minutes * 100 + t.seconds, 0);
  EXPECT_EQ(t.hundredths, 49);
}

TEST(RealClock, DelayWaitsAtLeastTheTime) {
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
