#pragma once
#include <cstdint>

#include "common/time_of_day.h"

// The PC's clock. Real time comes from the local time of day; tests replace it with a
// virtual clock that only moves when DelayMs, the idle wait or the test moves it.

constexpr uint32_t kTicksPerDay = 1573040;  // BIOS ticks from midnight to midnight
constexpr int64_t kMsPerDay = 86400000;

// Milliseconds since local midnight of the current day, 0 .. kMsPerDay-1.
int64_t ClockMsOfDay();

// A monotonic millisecond count (never falls back at midnight), for waits and rates.
int64_t ClockMonotonicMs();

// The same in microseconds, for the devices' line timing. A real reading serves a few
// calls in a row; ClockNewReading makes the next call read the system clock (the idle
// wait calls it when it wakes).
int64_t ClockMonotonicUs();
void ClockNewReading();

// The BIOS tick count at 0040:006C: ticks since midnight (about 18.2 a second), back to
// 0 at midnight. Reading it lets the machine catch up (MachinePump).
uint32_t BiosTickCount();

// Waits ms milliseconds, keeping the machine running. With the virtual clock, time
// advances at once.
void DelayMs(uint32_t ms);

// Virtual time for tests: the clock stands at msOfDay until moved.
void UseVirtualClock(int64_t msOfDay);
void UseRealClock();
bool ClockIsVirtual();
void AdvanceVirtualClock(int64_t ms);
// Steps the virtual wall clock (the host's local time of day) by ms, either way, while the
// monotonic count stands: an NTP correction, or summer time starting or ending.
void StepVirtualWallClock(int64_t ms);
