#include <gtest/gtest.h>

#include "platform/host/clock.h"
#include "platform/pc/machine.h"
#include "tests/support/machine_rig.h"

namespace {

// On the real clock a program with nothing to do waits until a timer it tests can expire,
// and otherwise until the supervisor's next look: not at every tick.
TEST(IdleWait, NothingToDoWaitsForTheTestedTimerOrTheSupervisor) {
  MachineRig rig;
  UseRealClock();
  BiosTickCount();

  int64_t start = ClockMonotonicMs();
  IdleWait();
  const int64_t unwatchedMs = ClockMonotonicMs() - start;
  EXPECT_GE(unwatchedMs, kSuperviseEveryMs - 10) << "no timer tested: one look a quarter second";
  EXPECT_LT(unwatchedMs, 1000);

  const uint32_t count = BiosTickCount();
  MachineWatchTick(count + 2);
  start = ClockMonotonicMs();
  IdleWait();
  const int64_t watchedMs = ClockMonotonicMs() - start;
  EXPECT_LT(watchedMs, kSuperviseEveryMs - 50) << "a timer two ticks (110 ms) ahead";
  EXPECT_GE(BiosTickCount(), count + 1);

  while (BiosTickCount() < count + 2) IdleWait();
  start = ClockMonotonicMs();
  IdleWait();
  EXPECT_GE(ClockMonotonicMs() - start, kSuperviseEveryMs - 10) << "the watch ends at its tick";
}

}  // namespace
