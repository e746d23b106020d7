#include "platform/pc/timer_chip.h"

#include <cstdint>

#include "platform/host/clock.h"
#include "platform/pc/machine.h"

namespace {

constexpr uint16_t kBiosDataSegment = 0x40;
constexpr uint16_t kTickCountOffset = 0x6C;

struct TimerChip {
  bool synced = false;
  uint32_t count = 0;
  // The next tick is due when the machine's time reaches nextTickUs; a machine time
  // before lastLookUs (a clock set back) is looked at afresh.
  int64_t nextTickUs = 0;
  int64_t lastLookUs = 0;
};

TimerChip chip;

void StoreCount(uint32_t count) {
  for (int i = 0; i < 4; ++i)
    PokeByte(kBiosDataSegment, uint16_t(kTickCountOffset + i), uint8_t(count >> (8 * i)));
}

}  // namespace

void TimerChipAdvance() {
  const int64_t nowUs = MachineNowUs();
  if (chip.synced && nowUs < chip.nextTickUs && nowUs >= chip.lastLookUs) return;
  const int64_t ms = ClockMsOfDay();
  const uint32_t count = uint32_t(ms * kTicksPerDay / kMsPerDay);
  // The time of day at which the count moves on (back to 0 after the day's last tick).
  const int64_t nextMs = ((int64_t(count) + 1) * kMsPerDay + kTicksPerDay - 1) / kTicksPerDay;
  const bool stored = chip.synced && count == chip.count;
  chip.synced = true;
  chip.lastLookUs = nowUs;
  // ms is the time of day cut down to the millisecond: the tick may be due up to 999 us
  // sooner than nowUs suggests (an early look finds the count unchanged and looks again).
  chip.nextTickUs = nowUs + (nextMs - ms) * 1000 - 999;
  if (!stored) StoreCount(count);
  chip.count = count;
}

uint32_t TimerChipCount() {
  if (!chip.synced) TimerChipAdvance();
  return chip.count;
}

void TimerChipResync() {
  chip.synced = false;
}
