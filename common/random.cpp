#include "common/random.h"

#include "platform/host/clock.h"

namespace {
constexpr uint32_t kMultiplier = 134775813;
uint32_t state = 0;  // 0 at program start: every run draws the same sequence until Reseed
}  // namespace

uint16_t Random(uint16_t n) {
  state = state * kMultiplier + 1;  // unsigned arithmetic wraps modulo 2^32
  return uint16_t((uint64_t(state) * n) >> 32);
}

void Reseed() {
  TimeOfDay now = CurrentTimeOfDay();
  uint32_t high = uint32_t(now.seconds * 256 + now.hundredths) & 0xFFFF;
  uint32_t low = uint32_t(now.hours * 256 + now.minutes) & 0xFFFF;
  state = high << 16 | low;
}

uint32_t RandomState() {
  return state;
}

void SetRandomState(uint32_t value) {
  state = value;
}
