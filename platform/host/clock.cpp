#include "platform/host/clock.h"

#include <time.h>

namespace {

// Reading the system clock costs more than everything else on the path of a character, and
// the door reads the tick count several times for every character it writes. A real
// reading is therefore shared by the next few calls; the idle wait (after which time has
// surely passed) asks for a fresh one. Busy code between two readings runs for
// microseconds, far below the 55 ms BIOS tick the door works in.
constexpr int kCallsPerReading = 64;

ClockSources& Sources() {
  return HostClock().sources;
}
ClockPcTime& PcTime() {
  return HostClock().pcTime;
}

int64_t RealMonotonicUs() {
  ClockReading& reading = HostClock().reading;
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
  ClockPcTime& pcTime = PcTime();
  const ClockSources& sources = Sources();
  if (!pcTime.set) {
    pcTime.set = true;
    pcTime.msOfDayAtSet = sources.isVirtual ? sources.virtualWallMsOfDay : RealWallMsOfDay();
    pcTime.monotonicUsAtSet = nowUs;
  }
  return WrapToDay(pcTime.msOfDayAtSet + (nowUs - pcTime.monotonicUsAtSet) / 1000);
}

int64_t ClockMonotonicMs() {
  const ClockSources& sources = Sources();
  return sources.isVirtual ? sources.virtualMonotonicMs : RealMonotonicMs();
}

int64_t ClockMonotonicUs() {
  const ClockSources& sources = Sources();
  return sources.isVirtual ? sources.virtualMonotonicMs * 1000 : RealMonotonicUs();
}

void ClockNewReading() {
  HostClock().reading.callsLeft = 0;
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
  return Sources().epoch;
}

void UseVirtualClock(int64_t msOfDay) {
  ClockSources& sources = Sources();
  ClockPcTime& pcTime = PcTime();
  sources.isVirtual = true;
  sources.virtualWallMsOfDay = WrapToDay(msOfDay);
  pcTime.set = false;
  ++sources.epoch;
}

void UseRealClock() {
  ClockSources& sources = Sources();
  ClockPcTime& pcTime = PcTime();
  sources.isVirtual = false;
  pcTime.set = false;
  ++sources.epoch;
}

bool ClockIsVirtual() {
  return Sources().isVirtual;
}

void AdvanceVirtualClock(int64_t ms) {
  if (ms <= 0) return;
  ClockSources& sources = Sources();
  sources.virtualWallMsOfDay = WrapToDay(sources.virtualWallMsOfDay + ms);
  sources.virtualMonotonicMs += ms;
}

void StepVirtualWallClock(int64_t ms) {
  ClockSources& sources = Sources();
  sources.virtualWallMsOfDay = WrapToDay(sources.virtualWallMsOfDay + ms);
}
