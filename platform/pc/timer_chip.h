#pragma once
#include <cstdint>

// Channel 0 of the PC's timer chip: about 18.2 times a second the BIOS's IRQ 0 service
// moves the count of ticks since midnight on by one, and it falls back to 0 when a day's
// worth of ticks has passed. The board keeps the count in the BIOS data area (0040:006C)
// and brings it up to the PC's clock whenever time is looked at; between those the count
// stands, so reading it is a memory load.

struct TimerChip {
  bool synced = false;  // false: the next look takes the count from the time of day anew
  uint32_t count = 0;
  // The next tick is due when the machine's time reaches nextTickUs; a machine time
  // before lastLookUs (a clock set back) is looked at afresh.
  int64_t nextTickUs = 0;
  int64_t lastLookUs = 0;
};

// True when the count may have moved by machine time nowUs (cheap: two comparisons).
bool TimerChipDue(const TimerChip& chip, int64_t nowUs);

// Takes the count from the PC's time of day, msOfDay as read at machine time nowUs; true
// when the count changed.
bool TimerChipSet(TimerChip& chip, int64_t nowUs, int64_t msOfDay);

// Microseconds from nowUs until the count moves on (0 when a look is due now).
int64_t TimerChipNextTickUs(const TimerChip& chip, int64_t nowUs);

// The PC's clock was set afresh (a change between the real and the virtual clock, the
// machine reset): the next look takes the count from the time of day anew.
void TimerChipResync(TimerChip& chip);
