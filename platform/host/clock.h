#pragma once
#include <cstdint>

// The PC's clock. Its time of day is the host's local time of day at the clock's first
// reading, carried on from there by the monotonic clock alone, so that no step of the wall
// clock (an NTP correction, summer time starting or ending) moves it. Tests replace both
// with a virtual clock that only moves when DelayMs, the idle wait or the test moves it.

constexpr uint32_t kTicksPerDay = 1573040;  // BIOS ticks from midnight to midnight
constexpr int64_t kMsPerDay = 86400000;

// The PC's time of day in milliseconds since midnight, 0 .. kMsPerDay-1. It falls back to 0
// when a day's worth of time has passed since midnight by its own count.
int64_t ClockMsOfDay();

// The same as the DOS time-of-day call gives it.
struct TimeOfDay {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int hundredths = 0;
};
TimeOfDay CurrentTimeOfDay();

// A monotonic millisecond count (never falls back at midnight), for waits and rates.
int64_t ClockMonotonicMs();

// The same in microseconds, for the devices' line timing. A real reading serves a few
// calls in a row; ClockNewReading makes the next call read the system clock (the idle
// wait calls it when it wakes).
int64_t ClockMonotonicUs();
void ClockNewReading();

// Counts the settings of the PC's clock afresh (a change between the real and the virtual
// clock): whatever keeps time from the clock takes it anew when the count moved.
uint32_t ClockEpoch();

// Virtual time for tests: the wall clock and so the PC's time of day stand at msOfDay until
// moved. Switching between the real and the virtual clock starts the PC's clock afresh.
void UseVirtualClock(int64_t msOfDay);
void UseRealClock();
bool ClockIsVirtual();
void AdvanceVirtualClock(int64_t ms);
// Steps the virtual wall clock (the host's local time of day) by ms, either way, while the
// monotonic count stands: an NTP correction, or summer time starting or ending.
void StepVirtualWallClock(int64_t ms);
