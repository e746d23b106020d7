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

// The clock's state, kept in the host record (platform/host/host.h).
// Behind the PC's clock stand two sources: the host's wall clock, read as a local time of
// day, and a monotonic count. Real, they are the system's clocks; virtual (for tests), a
// time of day and a count that move only when told to.
struct ClockSources {
  bool isVirtual = false;
  int64_t virtualWallMsOfDay = 0;
  int64_t virtualMonotonicMs = 0;  // keeps counting across midnight and re-settings
  uint32_t epoch = 0;
};
// The PC's time of day is taken from the wall clock once, at the first reading after the
// machine starts (the program's start, or a change between the real and the virtual clock),
// and from then on carried by the monotonic count alone, as a PC's timer chip carries the
// BIOS count: a step of the wall clock (an NTP correction, summer time) never moves it.
struct ClockPcTime {
  bool set = false;
  int64_t msOfDayAtSet = 0;
  int64_t monotonicUsAtSet = 0;
};
// A real reading of the monotonic clock, shared by the next few calls.
struct ClockReading {
  int64_t monotonicUs = 0;
  int callsLeft = 0;
};
struct ClockState {
  ClockSources sources;
  ClockPcTime pcTime;
  ClockReading reading;
};
// The clock of the host in use (platform/host/host.cpp).
ClockState& HostClock();

// Virtual time for tests: the wall clock and so the PC's time of day stand at msOfDay until
// moved. Switching between the real and the virtual clock starts the PC's clock afresh.
void UseVirtualClock(int64_t msOfDay);
void UseRealClock();
bool ClockIsVirtual();
void AdvanceVirtualClock(int64_t ms);
// Steps the virtual wall clock (the host's local time of day) by ms, either way, while the
// monotonic count stands: an NTP correction, or summer time starting or ending.
void StepVirtualWallClock(int64_t ms);
