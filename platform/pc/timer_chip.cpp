#include "platform/pc/timer_chip.h"

#include "platform/host/clock.h"

bool TimerChipDue(const TimerChip& chip, int64_t nowUs) {
  return !chip.synced || nowUs >= chip.nextTickUs || nowUs < chip.lastLookUs;
}

bool TimerChipSet(TimerChip& chip, int64_t nowUs, int64_t msOfDay) {
  const uint32_t count = uint32_t(msOfDay * kTicksPerDay / kMsPerDay);
  // The time of day at which the count moves on (back to 0 after the day's last tick).
  const int64_t nextMs = ((int64_t(count) + 1) * kMsPerDay + kTicksPerDay - 1) / kTicksPerDay;
  const bool changed = !chip.synced || count != chip.count;
  chip.synced = true;
  chip.lastLookUs = nowUs;
  // msOfDay is the time of day cut down to the millisecond: the tick may be due up to
  // 999 us sooner than nowUs suggests (an early look finds the count unchanged and looks
  // again).
  chip.nextTickUs = nowUs + (nextMs - msOfDay) * 1000 - 999;
  chip.count = count;
  return changed;
}

int64_t TimerChipNextTickUs(const TimerChip& chip, int64_t nowUs) {
  if (TimerChipDue(chip, nowUs)) return 0;
  return chip.nextTickUs - nowUs;
}

void TimerChipResync(TimerChip& chip) {
  chip.synced = false;
}
