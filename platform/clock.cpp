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

// Reading the system clock costs more than everything else on the path of a character, and
// the door reads the tick count several times for every character it writes. A real
// reading is therefore shared by the next few calls; the idle wait (after which time has
// surely passed) asks for a fresh one. Busy code between two readings runs for
// microseconds, far below the 55 ms BIOS tick the door works in.
constexpr int kCallsPerReading = 64;

struct RealReading {
  int64_t monotonicUs = 0;
  int64_t msOfDay = 0;
  int callsLeft = 0;
  time_t localSecond = -1;  // the local-time conversion is done once per second
  int64_t localSecondOfDay = 0;
};

RealReading reading;

const RealReading& Read() {
  if (reading.callsLeft-- > 0) return reading;
  reading.callsLeft = kCallsPerReading - 1;
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  reading.monotonicUs = int64_t(mono.tv_sec) * 1000000 + mono.tv_nsec / 1000;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (now.tv_sec != reading.localSecond) {
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    int64_t seconds = int64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec;
    if (seconds >= 86400) seconds = 86399;  // a leap second stays inside the day
    reading.localSecond = now.tv_sec;
    reading.localSecondOfDay = seconds;
  }
  reading.msOfDay = reading.localSecondOfDay * 1000 + now.tv_nsec / 1000000;
  return reading;
}

int64_t RealMsOfDay() {
  return Read().msOfDay;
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

int64_t ClockMonotonicUs() {
  return theClock.isVirtual ? theClock.virtualMonotonicMs * 1000 : Read().monotonicUs;
}

void ClockNewReading() {
  reading.callsLeft = 0;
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
  // The count changes about every 55 ms; the division is done only when it has.
  static int64_t tickFromMs = 0, tickUntilMs = 0;
  static uint32_t tick = 0;
  const int64_t ms = ClockMsOfDay();
  if (ms < tickFromMs || ms >= tickUntilMs) {
    tick = uint32_t(ms * kTicksPerDay / kMsPerDay);
    tickFromMs = (int64_t(tick) * kMsPerDay + kTicksPerDay - 1) / kTicksPerDay;
    tickUntilMs = ((int64_t(tick) + 1) * kMsPerDay + kTicksPerDay - 1) / kTicksPerDay;
  }
  return tick;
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

void StepVirtualWallClock(int64_t ms) {
  theClock.virtualMsOfDay = WrapToDay(theClock.virtualMsOfDay + ms);
}
