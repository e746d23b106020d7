#include "race/race.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/random.h"
#include "data/config.h"
#include "data/drop_file.h"
#include "data/player_record.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"
#include "tests/support/game_fixture.h"
#include "transport/port.h"
#include "transport/timers.h"

namespace {

using RaceTest = GameTest;

const std::string kBetQuestion = "How Much Do You Wish To Bet";
const std::string kLaneQuestion = "Place Your Horse In Which Lane? (1-8):";

// Lines 3.. of the refusal, up to the key prompt, for each combination of horse and gold.
struct NoticeCase {
  int16_t hasHorse;
  int32_t gold;
  std::vector<std::string> rows;
};

TEST_F(RaceTest, RefusalNamesWhatIsMissing) {
  const std::string intro = " As near the Race Track, a very Tall Man appears out of thin air.";
  const std::string horse =
      "\"I'm sorry, but you MUST a have horse to race your horse at the track.";
  const std::string stables = "If you would like you may buy a horse at the Stables from me.";
  const std::string gold = "I'm sorry, but you MUST a have gold to place a bet on your horse.\"";
  const std::string says = "says the Tall Man.";
  const NoticeCase cases[] = {
      {0, 100, {intro, horse, stables + "\"", says, "", "Press any key to continue."}},
      {1, 0, {intro, "\"" + gold, says, "", "Press any key to continue."}},
      {0, -5, {intro, horse, stables, gold, says, "", "Press any key to continue."}},
  };
  for (const NoticeCase& c : cases) {
    SetUp();
    playerRecord.hasHorse = c.hasHorse;
    playerRecord.gold = c.gold;
    const AreaRun run = PlayArea(ShowNoRaceNotice, {" "});
    ASSERT_TRUE(run.returned);
    ASSERT_EQ(run.waits.size(), 1u);
    EXPECT_EQ(ScreenRowOf(run.waits[0], 1), "");
    EXPECT_EQ(ScreenRowOf(run.waits[0], 2), "");
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(ScreenRowOf(run.waits[0], int(i) + 3), c.rows[i])
          << "horse " << c.hasHorse << " gold " << c.gold;
    }
  }
}

// Answers that end the visit before any race: no lane question, gold unchanged.
TEST_F(RaceTest, QuittingBetsEndTheVisit) {
  for (const char* answer : {"0\r", "\r", "abc\r", "$0\r"}) {
    SetUp();
    playerRecord.hasHorse = 1;
    playerRecord.gold = 250;
    const AreaRun run = PlayArea(RunTrackVisit, {answer});
    ASSERT_TRUE(run.returned) << answer;
    EXPECT_EQ(+playerRecord.gold, 250);
    EXPECT_EQ(run.all().find(kLaneQuestion), std::string::npos) << answer;
    EXPECT_NE(run.waits[0].find("You have $250, How Much Do You Wish To Bet (min=$1, $0=Quits):"),
              std::string::npos);
  }
}

TEST_F(RaceTest, BetsOutsideTheGoldAreAskedAgain) {
  playerRecord.hasHorse = 1;
  playerRecord.gold = 250;
  const AreaRun run = PlayArea(RunTrackVisit, {"-1\r", "251\r", "0\r"});
  ASSERT_TRUE(run.returned);
  ASSERT_EQ(run.waits.size(), 3u);
  for (const std::string& w : run.waits) {
    EXPECT_NE(w.find("You have $250, " + kBetQuestion), std::string::npos);
    EXPECT_EQ(w.find(kLaneQuestion), std::string::npos);
  }
  EXPECT_EQ(+playerRecord.gold, 250);
}

// The race reseeds from the time of day, and the virtual clock stands still during a race:
// these times of day, worked out from the generator formula for a lucky number of 9, give
// races that finish, with the winners shown.
constexpr int64_t kNoon = 12 * 3600 * 1000;
struct KnownRace {
  int64_t msOfDay;
  std::vector<int16_t> winners;
};
const KnownRace kKnownRaces[] = {
    {kNoon + 10, {1}},
    {kNoon + 30, {1, 6}},
    {kNoon + 340, {3, 5}},
    {kNoon + 6360, {2, 5, 8}},
};

TEST_F(RaceTest, WholeGoldIsAcceptedAndLanesOutsideOneToEightAreAskedAgain) {
  // At noon the tally's lucky number is 9; the lane answer comes at 12:00:00.34, when lanes
  // 3 and 5 tie.
  const struct {
    const char* lane;
    int32_t goldAfter;
  } cases[] = {{"3\r", 250 + 250 + 375}, {"5\r", 500}, {"4\r", 0}};
  for (const auto& c : cases) {
    SetUp();
    playerRecord.hasHorse = 1;
    playerRecord.gold = 250;
    const AreaRun run =
        PlayArea(RunTrackVisit, {"250\r", "0\r", "9\r", c.lane, "0\r"}, {{3, kNoon + 340}});
    ASSERT_TRUE(run.returned) << c.lane;
    EXPECT_EQ(raceState.luckyNumber, 9);
    EXPECT_EQ(+playerRecord.gold, c.goldAfter) << c.lane;
    for (int i = 1; i <= 3; ++i) {
      EXPECT_NE(run.waits[i].find(kLaneQuestion), std::string::npos) << i;
      EXPECT_NE(run.waits[i].find("Player 1, Tester"), std::string::npos) << i;
    }
    if (c.goldAfter > 0) {
      // A new race screen asks again with the new gold.
      ASSERT_EQ(run.waits.size(), 5u);
      EXPECT_NE(run.waits[4].find("You have $" + std::to_string(c.goldAfter) + ", " + kBetQuestion),
                std::string::npos);
      EXPECT_EQ(ScreenRowOf(run.waits[4], 18), "");
    } else {
      // Losing the whole gold ends the visit at once.
      EXPECT_EQ(run.waits.size(), 4u);
    }
  }
}

TEST_F(RaceTest, TrackLayoutFollowsTheLaneCount) {
  // The configuration's count is held to the 1..8 lanes the screen has.
  const struct {
    uint8_t configured;
    int drawn;
  } cases[] = {{8, 8}, {3, 3}, {1, 1}, {0, 1}, {9, 8}, {255, 8}};
  for (const auto& c : cases) {
    SetUp();
    moduleConfig.laneCount = c.configured;
    EXPECT_EQ(TrackLaneCount(), c.drawn);
    DrawTrack();
    for (int i = 0; i <= c.drawn; ++i) {
      EXPECT_EQ(ScreenRow(2 * i + 1), std::string(80, '=')) << int(c.configured);
      EXPECT_EQ(ScreenAttr(40, 2 * i + 1) & 0x0F, 14);
    }
    for (int j = 1; j <= c.drawn; ++j) {
      const std::string row = ScreenRow(2 * j);
      ASSERT_EQ(row.size(), 79u);
      EXPECT_EQ(uint8_t(row[0]), kHorseChar);
      EXPECT_EQ(ScreenAttr(1, 2 * j) & 0x0F, j);
      for (int k = 1; k <= 7; ++k) EXPECT_EQ(row[10 * k - 1], char('0' + j));
      EXPECT_EQ(row[78], char('0' + j));
      EXPECT_EQ(ScreenAttr(79, 2 * j) & 0x0F, j);
    }
    if (c.drawn < 8) {
      EXPECT_EQ(ScreenRow(2 * c.drawn + 2), "");
    }
  }
}

// Under a standing clock every reseed gives the same state, so all 250 draws of the tally
// give one value v; the lucky number is the second-highest count after a sort that never
// swaps equal counts: the highest value among the other nine.
TEST_F(RaceTest, LuckyNumberIsTheSecondHighestCount) {
  // Within the caller's 180 seconds of quiet; at 12:00:00.01 the tally draws 9s.
  for (int64_t ms : {kNoon, kNoon + 10, kNoon + 2 * 60000 + 56780}) {
    SetUp();
    UseVirtualClock(ms);
    const TimeOfDay t = CurrentTimeOfDay();
    uint32_t state =
        uint32_t((t.seconds * 256 + t.hundredths) << 16) | uint32_t(t.hours * 256 + t.minutes);
    const uint16_t v = NextDraw(state, 10);
    ASSERT_TRUE(PlayArea(PickLuckyNumber, {}).returned);
    EXPECT_EQ(raceState.luckyNumber, v == 9 ? 8 : 9) << ms;
    EXPECT_EQ(ScreenRow(1), " Working.......................");
    EXPECT_EQ(ScreenRow(2), "Sorting................. Please Wait..... Thank You....");
  }
}

TEST_F(RaceTest, RaceRunsEveryHorseHomeAndNamesTheWinners) {
  for (const KnownRace& known : kKnownRaces) {
    SetUp();
    UseVirtualClock(known.msOfDay);
    raceState.luckyNumber = 9;
    ResetHorses();
    DrawTrack();
    bettor.bet = 10;
    bettor.lane = 2;
    const int64_t before = ClockMonotonicMs();
    const AreaRun run = PlayArea(RunRace, {});
    ASSERT_TRUE(run.returned);
    // The only pause of the race is the one after the result; no key is waited for.
    EXPECT_EQ(ClockMonotonicMs() - before, int64_t(kResultPauseMs));
    EXPECT_TRUE(run.waits.empty());
    ASSERT_EQ(raceState.winnerCount, int16_t(known.winners.size())) << known.msOfDay;
    for (std::size_t k = 0; k < known.winners.size(); ++k) {
      EXPECT_EQ(raceState.winners[k + 1], known.winners[k]) << known.msOfDay;
    }
    for (int j = 1; j <= 8; ++j) {
      EXPECT_EQ(raceState.horseColumn[j], kFinishColumn);
      // One horse per lane, at the finish, in its lane's colour.
      EXPECT_EQ(ScreenRow(2 * j).find(char(kHorseChar)), 78u) << j;
      EXPECT_EQ(ScreenAttr(79, 2 * j) & 0x0F, j);
    }
    if (known.winners.size() == 1) {
      EXPECT_EQ(ScreenRow(18),
                "The One and Only Winner is Horse in Lane #" + std::to_string(known.winners[0]));
    } else {
      EXPECT_EQ(ScreenRow(18), "The Winners are as follows:");
      for (std::size_t k = 0; k < known.winners.size(); ++k) {
        EXPECT_EQ(ScreenRow(19 + int(k)), "    Horse #" + std::to_string(known.winners[k]));
      }
    }
  }
}

// The line's put slot, watched: once the caller has been sent the trigger text, the test's
// event happens (once).
void (*linePut)(ComPort*, uint8_t) = nullptr;
const char* trigger = nullptr;
void (*onTrigger)() = nullptr;
void PutWatchingForTheTrigger(ComPort* port, uint8_t ch) {
  linePut(port, ch);
  if (onTrigger != nullptr && fakeLine.sent.ends_with(trigger)) {
    void (*event)() = onTrigger;
    onTrigger = nullptr;
    event();
  }
}

void LoseTheCarrier() {
  fakeLine.carrier = false;
}

// A visit cut short while the horses run saves the gold with the bet taken; one cut short
// after the result saves the settled gold. (At noon and 12:00:00.34, lanes 3 and 5 tie.)
TEST_F(RaceTest, VisitEndedMidRaceSavesTheGoldWithoutTheBet) {
  constexpr char kStart[] = "GO!!!!!!!!!!!!!!!";
  const struct {
    const char* name;
    const char* trigger;
    void (*event)();
    const char* message;
    int32_t goldSaved;
  } cases[] = {
      {"carrier lost", kStart, LoseTheCarrier, "Carrier Dropped, returning TO BBS.", 1000 - 250},
      {"time limit", kStart,
       [] {
         TimerStartSeconds(doorState.timeLimitTimer, 1);
         AdvanceVirtualClock(2000);
       },
       "(*** Time limit exceeded ***)", 1000 - 250},
      {"keyboard time-out", kStart, [] { AdvanceVirtualClock(181 * 1000); }, "Keyboard Timeout!",
       1000 - 250},
      {"carrier lost after the result", "    Horse #5\r\n", LoseTheCarrier,
       "Carrier Dropped, returning TO BBS.", 1000 + 250 + 375},
  };
  for (const auto& c : cases) {
    SetUp();
    playerRecord.hasHorse = 1;
    playerRecord.gold = 1000;
    const PlayerRecord loaded = playerRecord;
    scratch.write("PLAYER.DAT", std::string(reinterpret_cast<const char*>(&loaded), sizeof loaded));
    playerRecordLoaded = true;
    linePut = portDriver.portPutChar;
    portDriver.portPutChar = PutWatchingForTheTrigger;
    trigger = c.trigger;
    onTrigger = c.event;
    const AreaRun run = PlayArea(RunTrackVisit, {"250\r", "3\r"}, {{1, kNoon + 340}});
    portDriver.portPutChar = linePut;
    EXPECT_FALSE(run.returned) << c.name;
    EXPECT_EQ(run.exitCode, 0) << c.name;
    EXPECT_EQ(onTrigger, nullptr) << c.name << ": the trigger never came";
    EXPECT_EQ(run.said().find("Winners") != std::string::npos, c.trigger != kStart) << c.name;
    EXPECT_NE(run.screen.find(c.message), std::string::npos) << c.name << "\n" << run.screen;
    const std::string saved = scratch.read("PLAYER.DAT");
    ASSERT_EQ(saved.size(), kPlayerRecordSize) << c.name;
    PlayerRecord after;
    std::memcpy(&after, saved.data(), sizeof after);
    EXPECT_EQ(+after.gold, c.goldSaved) << c.name;
  }
}

struct PayOutCase {
  const char* what;
  int32_t gold;
  int32_t bet;
  int16_t lane;
  std::vector<int16_t> winners;
  int32_t expected;
};

TEST_F(RaceTest, PayOutSettlesAgainstTheWinners) {
  const PayOutCase cases[] = {
      {"only winner", 100, 10, 4, {4}, 110},
      {"not the winner", 100, 10, 3, {4}, 90},
      {"lowest lane of a tie", 100, 10, 3, {3, 5}, 125},
      {"other lane of a tie", 100, 10, 5, {3, 5}, 110},
      {"outside a tie", 100, 10, 1, {3, 5}, 90},
      {"lowest of three", 100, 3, 2, {2, 4, 7}, 113},
      {"bet of one in a tie", 1, 1, 6, {6, 8}, 1 + 1 + 2},
      {"whole gold lost", 40, 40, 8, {1}, 0},
      {"win stops at the limit", 2147483000, 1000, 1, {1}, 2147483647},
      {"tie bonus beyond 32 bits", 1431655765, 1431655765, 2, {2, 3}, 2147483647},
  };
  for (const PayOutCase& c : cases) {
    playerRecord.gold = c.gold;
    bettor.bet = c.bet;
    bettor.lane = c.lane;
    raceState.winnerCount = int16_t(c.winners.size());
    for (std::size_t k = 0; k < c.winners.size(); ++k) raceState.winners[k + 1] = c.winners[k];
    PayOut();
    EXPECT_EQ(+playerRecord.gold, c.expected) << c.what;
  }
}

TEST_F(RaceTest, TieBonusRoundsHalvesUpAndKeepsLargeBets) {
  const struct {
    int32_t bet;
    int64_t bonus;
  } cases[] = {{1, 2}, {3, 5}, {10, 15}, {100, 150}, {0, 0}, {1431655765, 2147483648LL}};
  for (const auto& c : cases) EXPECT_EQ(TieBonus(c.bet), c.bonus) << c.bet;
}

}  // namespace
