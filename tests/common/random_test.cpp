/*
 * Pins the generator's exact sequence, its state after each kind of call and its clock-based seed.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include "platform/host/clock.h"

namespace {

TEST(Random, FirstValuesFromTheStartingState) {
  SetRandomState(0);
  const uint16_t expected[] = {0, 3, 86, 20, 27, 67, 31, 16, 37, 42};
  for (uint16_t value : expected) EXPECT_EQ(Random(100), value);
  EXPECT_EQ(RandomState(), 0x6CF8F4BEu) << "ten steps of state*134775813+1";
}

TEST(Random, ZeroAndFullRangeStillStepTheState) {
  SetRandomState(0);
  EXPECT_EQ(Random(0), 0);
  EXPECT_EQ(RandomState(), 1u);
  // The state was 1, so it steps to 134775814; the result is the top 32 bits of state times range.
  EXPECT_EQ(Random(65535), uint16_t((uint64_t(134775814) * 65535) >> 32));
  SetRandomState(0xFFFFFFFFu);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(Random(7), 7);
}

TEST(Random, ReseedTakesTheTimeOfDay) {
  // 13:45:30.67 -> high word 30*256+67, low word 13*256+45.
  UseVirtualClock(((13 * 60 + 45) * 60 + 30) * 1000 + 678);
  // The 678 milliseconds count as 67 whole hundredths, not rounded up.
  Reseed();
  EXPECT_EQ(RandomState(), 0x1E430D2Du);
  UseVirtualClock(0);
  Reseed();
  EXPECT_EQ(RandomState(), 0u);
}

}  // namespace
