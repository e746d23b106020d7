#pragma once
#include <cstdint>

#include "platform/host/clock.h"

// Countdown timers in BIOS clock ticks that survive midnight.

// kTicksPerDay (1573040, the BIOS day) comes from platform/host/clock.h.

struct TickTimer {
  int32_t startTick = 0;
  int32_t endTick = 0;
};

int32_t SecondsToTicks(int32_t seconds);  // seconds * 1675 div 92
int32_t TicksToSeconds(int32_t ticks);    // (ticks + 9) * 92 div 1675

void TimerStart(TickTimer& timer, int32_t ticks);
// How many times a timer has been started: while it stands, every timer holds what it held.
uint32_t TimerStartCount();
void TimerStartSeconds(TickTimer& timer, int32_t seconds);
bool TimerExpired(const TickTimer& timer);
int32_t TimerTicksLeft(const TickTimer& timer);
int32_t TimerSecondsLeft(const TickTimer& timer);

// The same against a count read once (TimerNowStanding), for checks made on every
// character: several timers tested against one reading.
bool TimerExpiredAt(const TickTimer& timer, int32_t now);
// The tick the board is told of by TimerExpiredAt when the timer has not expired by now: the
// tick it expires at, or -1 when that falls after midnight (looked at again by then) or the
// timer has expired.
int32_t TimerWatchTickAt(const TickTimer& timer, int32_t now);
int32_t TimerSecondsLeftAt(const TickTimer& timer, int32_t now);
// The machine's idle waits end by the tick at which the timer's seconds left next change (a
// count of them on the screen moves on time), which it returns (an expired timer: now); one
// after midnight is not watched and is looked at again by the supervisor's next look.
int32_t TimerWatchSecondsLeft(const TickTimer& timer, int32_t now);

// Where "now" comes from; the transport's start-up points it at the BIOS tick count, which
// lets the machine catch up. TimerNowStanding reads the count as it stands (BiosTickCountNow)
// and is meant for code that lets the machine catch up often enough by other means; with
// another source it reads that source.
using TickSource = uint32_t (*)();
void TimerSetTickSource(TickSource source);
int32_t TimerNowStanding();
