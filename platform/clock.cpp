#include "platform/clock.h"

#include <time.h>

#include "platform/machine.h"

namespace {

// The clock is real (local time of day, the system's monotonic clock) or virtual: a
// time of day that moves only when told to, and a monotonic count that moves with it.
struct ClockState {
  bool isVirtual = false;
  int64_t virtualMsOfDay = 0;
  int64_t virtualMonotonicMs = 0;  // keeps counting across midnight and re-settings
};

ClockState theClock;

// Local time of day. The timers read it for every character written, so it comes from
// the coarse clock (a few milliseconds of resolution, finer than the BIOS tick the door
// works in) and the conversion to local time is done once per second and reused.
int64_t RealMsOfDay() {
  static time_t cachedSecond = -1;
  static int64_t cachedSecondOfDay = 0;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != cachedSecond) {
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    int64_t seconds = int64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec;
    if (seconds >= 86400) seconds = 86399;  // a leap second stays inside the day
    cachedSecond = now.tv_sec;
    cachedSecondOfDay = seconds;
  }
  return cachedSecondOfDay * 1000 + now.tv_nsec / 1000000;
}

int64_t RealMonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t WrapToDay(int64_t ms) {
  ms %= kMsPerDay;
  return ms < 0 ? ms + kMsPerDay : ms;
}

}  // namespace

int64_t ClockMsOfDay() {
  return theClock.isVirtual ? theClock.virtualMsOfDay : RealMsOfDay();
}

int64_t ClockMonotonicMs() {
  return theClock.isVirtual ? theClock.virtualMonotonicMs : RealMonotonicMs();
}

TimeOfDay CurrentTimeOfDay() {
  int64_t ms = ClockMsOfDay();
  TimeOfDay t;
  t.hours = int(ms / 3600000);
  t.minutes = int(ms / 60000 % 60);
  t.seconds = int(ms / 1000 % 60);
  t.hundredths = int(ms % 1000 / 10);
  return t;
}

uint32_t BiosTickCount() {
  MachinePump();
  return uint32_t(ClockMsOfDay() * kTicksPerDay / kMsPerDay);
}

void DelayMs(uint32_t ms) {
  if (theClock.isVirtual) {
    // Virtual time jumps; the idle hook is left out so a wait never types for the caller.
    AdvanceVirtualClock(ms);
    MachinePump();
    return;
  }
  const int64_t until = RealMonotonicMs() + ms;
  for (;;) {
    MachinePump();
    int64_t left = until - RealMonotonicMs();
    if (left <= 0) return;
    IdleWait(int(left < 1000 ? left : 1000));  // returns early on input, hence the loop
  }
}

void UseVirtualClock(int64_t msOfDay) {
  theClock.isVirtual = true;
  theClock.virtualMsOfDay = WrapToDay(msOfDay);
}

void UseRealClock() {
  theClock.isVirtual = false;
}

bool ClockIsVirtual() {
  return theClock.isVirtual;
}

void AdvanceVirtualClock(int64_t ms) {
  if (ms <= 0) return;
  theClock.virtualMsOfDay = WrapToDay(theClock.virtualMsOfDay + ms);
  theClock.virtualMonotonicMs += ms;
}
