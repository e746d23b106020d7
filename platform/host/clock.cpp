#include "platform/host/clock.h"

#include <time.h>

namespace {

// Behind the PC's clock stand two sources: the host's wall clock, read as a local time of
// day, and a monotonic count. Real, they are the system's clocks; virtual (for tests), a
// time of day and a count that move only when told to.
struct ClockState {
  bool isVirtual = false;
  int64_t virtualWallMsOfDay = 0;
  int64_t virtualMonotonicMs = 0;  // keeps counting across midnight and re-settings
  uint32_t epoch = 0;
};

ClockState theClock;

// The PC's time of day is taken from the wall clock once, at the first reading after the
// machine starts (the program's start, or a change between the real and the virtual clock),
// and from then on carried by the monotonic count alone, as a PC's timer chip carries the
// BIOS count: a step of the wall clock (an NTP correction, summer time) never moves it.
struct PcTime {
  bool set = false;
  int64_t msOfDayAtSet = 0;
  int64_t monotonicUsAtSet = 0;
};

PcTime pcTime;

// Reading the system clock costs more than everything else on the path of a character, and
// the door reads the tick count several times for every character it writes. A real
// reading is therefore shared by the next few calls; the idle wait (after which time has
// surely passed) asks for a fresh one. Busy code between two readings runs for
// microseconds, far below the 55 ms BIOS tick the door works in.
constexpr int kCallsPerReading = 64;

struct RealReading {
  int64_t monotonicUs = 0;
  int callsLeft = 0;
};

RealReading reading;

int64_t RealMonotonicUs() {
  if (reading.callsLeft-- > 0) return reading.monotonicUs;
  reading.callsLeft = kCallsPerReading - 1;
  struct timespec mono;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  reading.monotonicUs = int64_t(mono.tv_sec) * 1000000 + mono.tv_nsec / 1000;
  return reading.monotonicUs;
}

int64_t RealWallMsOfDay() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  int64_t seconds = int64_t(local.tm_hour) * 3600 + local.tm_min * 60 + local.tm_sec;
  if (seconds >= 86400) seconds = 86399;  // a leap second stays inside the day
  return seconds * 1000 + now.tv_nsec / 1000000;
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
  const int64_t nowUs = ClockMonotonicUs();
  if (!pcTime.set) {
    pcTime.set = true;
    pcTime.msOfDayAtSet = theClock.isVirtual ? theClock.virtualWallMsOfDay : RealWallMsOfDay();
    pcTime.monotonicUsAtSet = nowUs;
  }
  return WrapToDay(pcTime.msOfDayAtSet + (nowUs - pcTime.monotonicUsAtSet) / 1000);
}

int64_t ClockMonotonicMs() {
  return theClock.isVirtual ? theClock.virtualMonotonicMs : RealMonotonicMs();
}

int64_t ClockMonotonicUs() {
  return theClock.isVirtual ? theClock.virtualMonotonicMs * 1000 : RealMonotonicUs();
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

uint32_t ClockEpoch() {
  return theClock.epoch;
}

void UseVirtualClock(int64_t msOfDay) {
  theClock.isVirtual = true;
  theClock.virtualWallMsOfDay = WrapToDay(msOfDay);
  pcTime.set = false;
  ++theClock.epoch;
}

void UseRealClock() {
  theClock.isVirtual = false;
  pcTime.set = false;
  ++theClock.epoch;
}

bool ClockIsVirtual() {
  return theClock.isVirtual;
}

void AdvanceVirtualClock(int64_t ms) {
  if (ms <= 0) return;
  theClock.virtualWallMsOfDay = WrapToDay(theClock.virtualWallMsOfDay + ms);
  theClock.virtualMonotonicMs += ms;
}

void StepVirtualWallClock(int64_t ms) {
  theClock.virtualWallMsOfDay = WrapToDay(theClock.virtualWallMsOfDay + ms);
}
