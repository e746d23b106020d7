/*
 * Checks the key queue and the idle rule behind KeyPressed. Keys go in through KeyboardPush and
 * KeyboardPushExtended and come out through ReadKey; the idle hooks count waits in idleCalls,
 * which SetUp zeroes because it outlives each test.
 */
#include "platform/pc/keyboard.h"

#include <gtest/gtest.h>

#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/machine_rig.h"

namespace {

int idleCalls = 0;
void CountIdle() {
  ++idleCalls;
}
void TypeOnIdle() {
  ++idleCalls;
  KeyboardPush('y');
}

class KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override { idleCalls = 0; }
  MachineRig rig;
};

TEST_F(KeyboardTest, ExtendedKeysArriveAsZeroAndScanCode) {
  KeyboardPush('a');
  KeyboardPushExtended(0x44);  // F10
  KeyboardPush('\r');
  EXPECT_EQ(KeyboardPending(), 4);
  const uint8_t expected[] = {'a', 0, 0x44, '\r'};
  for (uint8_t key : expected) {
    ASSERT_TRUE(KeyPressed());
    EXPECT_EQ(ReadKey(), key);
  }
  EXPECT_FALSE(KeyPressed());
  EXPECT_EQ(ReadKey(), 0) << "nothing waiting reads as 0";
}

TEST_F(KeyboardTest, APollingLoopThatDrawsNothingIdles) {
  SetIdleHook(CountIdle);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(KeyPressed());
  EXPECT_EQ(idleCalls, 5) << "one idle wait for every 200 empty answers";
}

TEST_F(KeyboardTest, ALoopThatDrawsDoesNotIdle) {
  SetIdleHook(CountIdle);
  for (int i = 0; i < 1000; ++i) {
    // The digit differs from the last turn's, so the screen changes before each poll and the run
    // of empty answers starts over.
    VideoPokeCell(1, 1, uint8_t('0' + i % 10), 0x07);
    EXPECT_FALSE(KeyPressed());
  }
  EXPECT_EQ(idleCalls, 0);
}

TEST_F(KeyboardTest, AKeyTypedDuringTheIdleWaitIsSeenAtOnce) {
  SetIdleHook(TypeOnIdle);
  // Starts at 1 because the loop does not count the poll that succeeds: 199 empty answers, then
  // the 200th idles, gets the y and returns true.
  int polls = 1;
  while (!KeyPressed()) ++polls;
  EXPECT_EQ(polls, 200);
  EXPECT_EQ(idleCalls, 1);
  EXPECT_EQ(ReadKey(), 'y');
}

}  // namespace
