/*
 * Tests the tick timers against a fake tick count that the tests move by hand. A timer stores its
 * start and end tick; expiry, ticks left and seconds left are worked out from those and the
 * present count, even when the count has fallen back at midnight. Where time passes, a test sets
 * fakeNow, calls TimerStart and then moves fakeNow on. The last two tests check which tick the
 * timers ask the machine's board to watch.
 */
#include "transport/timers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/machine_rig.h"

namespace {

uint32_t fakeNow = 0;
uint32_t FakeTicks() {
  return fakeNow;
}

class TimersTest : public ::testing::Test {
 protected:
  void SetUp() override { TimerSetTickSource(FakeTicks); }
  void TearDown() override { TimerSetTickSource(nullptr); }
  MachineRig rig;
};

TEST_F(TimersTest, ConversionsTruncateIn32Bits) {
  // The rows fit seconds * 1675 / 92 with the fraction dropped: 180 * 1675 = 301500, and 301500 /
  // 92 gives 3277. For 2000000 the product 3350000000 becomes -944967296, hence the negative
  // result. In the other direction ten ticks, a little over half a second, already give 1, and
  // nine give 0.
  struct Row {
    int32_t in;
    int32_t secondsToTicks;
    int32_t ticksToSeconds;
  };
  const std::vector<Row> rows = {
      {180, 3277, 10},
      {3277, 59662, 180},
      {0, 0, 0},
      {9, 163, 0},
      {10, 182, 1},
      {86400, 1573043, 4746},
      // seconds * 1675 wraps at 32 bits before the division
      {2000000, -10271383, 109851},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SecondsToTicks(row.in), row.secondsToTicks) << row.in;
    EXPECT_EQ(TicksToSeconds(row.in), row.ticksToSeconds) << row.in;
  }
}

TEST_F(TimersTest, ExpiryAndTicksLeftAcrossMidnight) {
  // A timer expires one tick after its end: 1000 + 100 is still running at 1100 and expired at
  // 1101. A count below the start means midnight has passed, so a day of 1573040 ticks is added:
  // 50 becomes 1573090, 10 short of the end at 1573100.
  struct Row {
    const char* name;
    uint32_t startAt;
    int32_t ticks;
    uint32_t now;
    bool expired;
    int32_t ticksLeft;
  };
  const std::vector<Row> rows = {
      {"same day, running", 1000, 100, 1050, false, 50},
      {"same day, at the end", 1000, 100, 1100, false, 0},
      {"same day, past the end", 1000, 100, 1101, true, 0},
      {"zero ticks, at the start", 1000, 0, 1000, false, 0},
      {"zero ticks, one later", 1000, 0, 1001, true, 0},
      {"before midnight", 1573000, 100, 1573039, false, 61},
      {"just after midnight", 1573000, 100, 50, false, 10},
      {"after midnight, at the end", 1573000, 100, 60, false, 0},
      {"after midnight, past the end", 1573000, 100, 61, true, 0},
      {"two days are cut to one", 500, 2 * int32_t(kTicksPerDay), 499, false, 1},
  };
  for (const Row& row : rows) {
    TickTimer timer;
    fakeNow = row.startAt;
    TimerStart(timer, row.ticks);
    fakeNow = row.now;
    EXPECT_EQ(TimerExpired(timer), row.expired) << row.name;
    EXPECT_EQ(TimerTicksLeft(timer), row.ticksLeft) << row.name;
  }
}

TEST_F(TimersTest, StartRecordsNowAndCutsToOneDay) {
  TickTimer timer;
  fakeNow = 1573000;
  TimerStart(timer, 100);
  EXPECT_EQ(timer.startTick, 1573000);
  // The end may lie past the last tick of the day. It is stored unwrapped, so that a count after
  // midnight can be compared with it once a day is added.
  EXPECT_EQ(timer.endTick, 1573100);

  fakeNow = 7;
  TimerStartSeconds(timer, 86400);  // 1573043 ticks, one day at most
  EXPECT_EQ(timer.startTick, 7);
  EXPECT_EQ(timer.endTick, 7 + int32_t(kTicksPerDay));
}

TEST_F(TimersTest, SecondsLeftRoundsUpFromTenTicks) {
  struct Row {
    int32_t ticksLeft;
    int32_t secondsLeft;
  };
  const std::vector<Row> rows = {{0, 0}, {9, 0}, {10, 1}, {3277, 180}};
  for (const Row& row : rows) {
    TickTimer timer;
    fakeNow = 2000;
    TimerStart(timer, row.ticksLeft);
    EXPECT_EQ(TimerSecondsLeft(timer), row.secondsLeft) << row.ticksLeft;
  }
  TickTimer expired;
  fakeNow = 2000;
  TimerStart(expired, 5);
  fakeNow = 3000;
  EXPECT_EQ(TimerSecondsLeft(expired), 0);
}

// A timer tested and not yet expired tells the board the count it expires at, so that an
// idle wait ends in time; one that expires only after midnight waits for the count to fall
// back first.
TEST_F(TimersTest, ATestedTimerTellsTheBoardWhenItExpires) {
  // tick is the first count at which the timer is expired: 100 + 50 + 1 = 151. Across midnight it
  // is 1573101 - 1573040 = 61; at 1573020 the count is still above that, so nothing is watched
  // yet.
  struct Case {
    const char* name;
    int32_t start, ticks;
    uint32_t now;
    bool expired, watched;
    uint32_t tick;
  };
  const Case cases[] = {
      {"later today", 100, 50, 120, false, true, 151},
      {"after midnight, count fallen back", 1573000, 100, 5, false, true, 61},
      {"after midnight, count not fallen back yet", 1573000, 100, 1573020, false, false, 0},
      {"expired", 100, 50, 151, true, false, 0},
  };
  for (const Case& c : cases) {
    Machine& board = *rig.board;
    board.tickWatched = false;
    fakeNow = uint32_t(c.start);
    TickTimer timer;
    TimerStart(timer, c.ticks);
    fakeNow = c.now;
    EXPECT_EQ(TimerExpired(timer), c.expired) << c.name;
    EXPECT_EQ(board.tickWatched, c.watched) << c.name;
    if (c.watched) {
      EXPECT_EQ(board.watchedTick, c.tick) << c.name;
    }
  }
}

// A count of seconds left on the screen moves on at the tick its value changes: the board
// is told that tick, so an idle wait ends in time to show it.
TEST_F(TimersTest, SecondsLeftTellTheBoardWhenTheyChange) {
  // due is the tick at which the number shown changes. With 3277 ticks left it is 180; at 2009
  // there are 3268 left and it becomes 179. An expired timer answers the present count. 1573046
  // lies past the day's last tick, 1573039, so it is returned but not watched.
  struct Case {
    const char* name;
    int32_t start, ticks;
    uint32_t now;
    bool watched;
    int32_t due;
  };
  const Case cases[] = {
      {"in the middle of a second", 2000, 3277, 2000, true, 2009},
      {"the last second", 2000, 10, 2000, true, 2001},
      {"expired", 100, 50, 151, false, 151},
      {"the change comes after midnight", 1573000, 3277, 1573035, false, 1573046},
  };
  for (const Case& c : cases) {
    Machine& board = *rig.board;
    board.tickWatched = false;
    fakeNow = uint32_t(c.start);
    TickTimer timer;
    TimerStart(timer, c.ticks);
    EXPECT_EQ(TimerWatchSecondsLeft(timer, int32_t(c.now)), c.due) << c.name;
    EXPECT_EQ(board.tickWatched, c.watched) << c.name;
    if (c.watched) {
      EXPECT_EQ(board.watchedTick, uint32_t(c.due)) << c.name;
      // The value must change exactly between the tick before due and due itself.
      EXPECT_NE(TimerSecondsLeftAt(timer, c.due), TimerSecondsLeftAt(timer, c.due - 1)) << c.name;
    }
  }
}

}  // namespace
