#pragma once
#include <cstdint>
#include <limits>

// Gold and experience are signed 32-bit fields of the host record. Every amount and every
// sum that lands in them is computed in 64 bits and stops at the 32-bit limits instead of
// wrapping around.
constexpr int32_t ClampToLong(int64_t value) {
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(value);
}

// The lowest experience the host keeps after a penalty: a result of -2147483647 or lower is
// not stored.
constexpr int64_t kExperienceFloor = -2147483647;

// Experience after a penalty: stored only when the result stays above the floor.
constexpr int32_t ExperienceAfterPenalty(int32_t experience, int64_t penalty) {
  const int64_t result = int64_t(experience) - penalty;
  return result > kExperienceFloor ? ClampToLong(result) : experience;
}
