#pragma once
#include <cstdint>

#include "platform/clock.h"

// Countdown timers in BIOS clock ticks that survive midnight.

// kTicksPerDay (1573040, the BIOS day) comes from platform/clock.h.

struct TickTimer {
  int32_t startTick = 0;
  int32_t endTick = 0;
};

int32_t SecondsToTicks(int32_t seconds);  // seconds * 1675 div 92
int32_t TicksToSeconds(int32_t ticks);    // (ticks + 9) * 92 div 1675

void TimerStart(TickTimer& timer, int32_t ticks);
void TimerStartSeconds(TickTimer& timer, int32_t seconds);
bool TimerExpired(const TickTimer& timer);
int32_t TimerTicksLeft(const TickTimer& timer);
int32_t TimerSecondsLeft(const TickTimer& timer);

// Where "now" comes from; the transport's start-up points it at the BIOS tick count.
using TickSource = uint32_t (*)();
void TimerSetTickSource(TickSource source);
