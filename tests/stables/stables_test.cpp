/*
 * These tests drive the stables' horse sale, naps, stall visits and fights by feeding scripted
 * keys to the area functions through PlayArea. They then compare the captured screens and the
 * shared playerRecord, raceRecord and doorState with expected values. Outcomes that depend on
 * chance are fixed beforehand: StateGiving finds a generator state for a wanted list of draws, and
 * SetRandomState installs it before the area runs. Loops over cases call SetUp again, because the
 * records are global and a case would otherwise start from what the last one left.
 */
#include "stables/stables.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/random.h"
#include "data/config.h"
#include "data/player_record.h"
#include "data/race_record.h"
#include "door/door.h"
#include "tests/support/game_fixture.h"

namespace {

using StablesTest = GameTest;

// Repeats one key for fights whose length depends on the draws, so the script holds more keys than
// the fight is expected to take.
std::vector<std::string> Keys(const std::string& key, int times) {
  return std::vector<std::string>(std::size_t(times), key);
}

// One visit to the sale window. The fields up to answer are the starting state and the key
// pressed; the rest are the expected record values and a piece of text that must be on the final
// screen.
struct BuyCase {
  const char* what;
  int16_t level;
  int32_t gold;
  int32_t experience;
  const char* answer;
  int32_t goldAfter;
  int16_t hasHorseAfter;
  int32_t experienceAfter;
  const char* says;
};

// The price is 5000 gold per level, and saying yes without enough gold costs 20 experience per
// level: at level 1, 4999 gold is one short, so 500 drops to 480. The penalty is skipped when it
// would reach -2147483647 or lower. From -2147483626 it still lands on -2147483646, but from
// -2147483627 experience stays as it was.
TEST_F(StablesTest, HorseWindowSellsPunishesOrSendsAway) {
  const BuyCase cases[] = {
      {"just enough", 1, 5000, 500, "Y", 0, 1, 500,
       "\"You are the proud owner of a horse\", says Tall Man."},
      {"one short", 1, 4999, 500, "y", 4999, 0, 480,
       "\"GET OUT OF FACE YOU CHEAT!!!!\", ScReAmS the Tall Man."},
      {"refused", 12, 60000, 500, "N", 60000, 0, 500, "Fine, Get out of here NOW!!!!!!!!!!!!"},
      {"penalty into the negative", 2, 0, 10, "Y", 0, 0, -30, "CHEAT"},
      {"penalty just above the floor", 1, 0, -2147483626, "Y", 0, 0, -2147483646, "CHEAT"},
      {"penalty reaching the floor", 1, 0, -2147483627, "Y", 0, 0, -2147483627, "CHEAT"},
  };
  for (const BuyCase& c : cases) {
    SetUp();
    playerRecord.level = c.level;
    playerRecord.gold = c.gold;
    playerRecord.experience = c.experience;
    // The "x" is no valid answer and must leave the question standing; the real answer follows,
    // and the space serves the closing key wait.
    const AreaRun run = PlayArea(BuyHorse, {"x", c.answer, " "});
    ASSERT_TRUE(run.returned) << c.what;
    // The unary plus passes a promoted copy of the field, so the macro neither binds a reference
    // to the record's member nor prints a small integer as a character.
    EXPECT_EQ(+playerRecord.gold, c.goldAfter) << c.what;
    EXPECT_EQ(+playerRecord.hasHorse, c.hasHorseAfter) << c.what;
    EXPECT_EQ(+playerRecord.experience, c.experienceAfter) << c.what;
    const std::string price = std::to_string(5000 * c.level);
    EXPECT_EQ(ScreenRowOf(run.waits[0], 6),
              "  \"So, you want to buy a horse, but it will cost you " + price);
    EXPECT_EQ(ScreenRowOf(run.waits[0], 7), "gold pieces.\", says the Tall Man.");
    EXPECT_NE(run.screen.find(c.says), std::string::npos) << c.what;
  }
}

// An owner gets the refusal before any price is quoted, and the 1000 gold the fixture gives must
// be untouched. Exactly two waits are expected, so an added or dropped key prompt fails here.
TEST_F(StablesTest, OwnerOfAHorseSeesNoPriceAndWaitsForTwoKeys) {
  playerRecord.hasHorse = 1;
  const AreaRun run = PlayArea(BuyHorse, {" ", " "});
  ASSERT_TRUE(run.returned);
  ASSERT_EQ(run.waits.size(), 2u);
  EXPECT_EQ(ScreenRowOf(run.waits[0], 2), "                                 Buy a Horse2");
  EXPECT_NE(run.waits[0].find("You already have a horse, you can only have one horse."),
            std::string::npos);
  EXPECT_EQ(run.all().find("cost you"), std::string::npos);
  EXPECT_EQ(+playerRecord.gold, 1000);
}

// The closed-sales check has to come before the ownership check: with hasHorse at 1 the same
// notice must appear, and the sale window's title must never be drawn.
TEST_F(StablesTest, ClosedSalesShowTheNoticeWhateverTheHorse) {
  for (int16_t hasHorse : {0, 1}) {
    SetUp();
    moduleConfig.horseSalesEnabled = false;
    playerRecord.hasHorse = hasHorse;
    const AreaRun run = PlayArea(RunStables, {"b", " ", "d"});
    ASSERT_TRUE(run.returned);
    EXPECT_NE(run.waits[1].find("\"I'm sorry you can not buy a horse, because the Sysop"),
              std::string::npos);
    EXPECT_NE(run.waits[1].find("this bbs.\", says the Tall Man."), std::string::npos);
    EXPECT_EQ(run.all().find("Buy a Horse"), std::string::npos);
    EXPECT_EQ(+playerRecord.gold, 1000);
  }
}

// A nap is allowed while the count before it is not above the limit, so a limit of 1 gives two
// naps and a limit of 0 gives one. A refused nap leaves the count alone. With limit and count both
// at 255 the nap is allowed and the 8-bit counter wraps to 0.
TEST_F(StablesTest, NapsAreCountedAgainstTheLimit) {
  const struct {
    uint8_t napLimit;
    uint8_t napsBefore;
    bool sleeps;
    uint8_t napsAfter;
  } cases[] = {{1, 0, true, 1}, {1, 1, true, 2},  {1, 2, false, 2},
               {0, 0, true, 1}, {0, 1, false, 1}, {255, 255, true, 0}};
  for (const auto& c : cases) {
    SetUp();
    moduleConfig.napLimit = c.napLimit;
    raceRecord.napsTaken = c.napsBefore;
    // S answers the Tall Man's question and serves as any key; the menu ignores it.
    std::vector<std::string> keys = {"n", "S", "S", "S", "D"};
    const AreaRun run = PlayArea(RunStables, keys);
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(raceRecord.napsTaken, c.napsAfter) << int(c.napLimit) << "/" << int(c.napsBefore);
    // Comparing the search result with c.sleeps checks both directions: the stall heading must
    // appear for an allowed nap and must be absent for a refused one.
    EXPECT_EQ(run.all().find("Stable Stall") != std::string::npos, c.sleeps);
    // The notice follows the menu's prompt on its line.
    EXPECT_EQ(run.said().find("today?  For some strange reason, you can not fall asleep...") !=
                  std::string::npos,
              !c.sleeps);
  }
}

// The generator starts at state 0 in every run: its first Random(2) is 0 and the next
// Random(4) is 0, so the first nap of a run goes straight to sleep and ends with the
// finger-snap.
TEST_F(StablesTest, FirstNapOfARunFollowsTheStartingState) {
  // Checks the generator by itself first, so a change in its sequence shows up here and not only
  // as a different night further down.
  EXPECT_EQ(DrawsFrom(0, {2, 4}), (std::vector<uint16_t>{0, 0}));
  ASSERT_EQ(RandomState(), 0u);
  const AreaRun run = PlayArea(RunStables, {"N", " ", " ", "D"});
  ASSERT_TRUE(run.returned);
  std::string rule;
  // Builds 78 characters; the "=" added in the comparison makes the rule 79 columns wide.
  for (int i = 0; i < 39; ++i) rule += "=-";
  EXPECT_EQ(ScreenRowOf(run.waits[1], 1), rule + "=");
  EXPECT_EQ(ScreenRowOf(run.waits[1], 2), "Stable Stall");
  EXPECT_EQ(ScreenRowOf(run.waits[1], 4),
            "  You find an open horse stall in the stable. You lay down and go to sleep.");
  EXPECT_NE(run.waits[2].find("Tall Man snips his fingers, and then you feel strange."),
            std::string::npos);
  // The finger-snap sets strangeFlag to 5 when it was not 5 already; NightOutcomes covers the way
  // back to 0.
  EXPECT_EQ(+playerRecord.strangeFlag, 5);
  EXPECT_EQ(raceRecord.napsTaken, 1);
}

// The fee is 300 gold per level, so level 3 pays 900 and is left with exactly 0.
TEST_F(StablesTest, ExactFeePaysForTheNight) {
  playerRecord.level = 3;
  playerRecord.gold = 900;
  playerRecord.hitPoints = 5;
  // The draws in order: 1 of 2 brings the Tall Man, 0 of 2 makes him ask his question, and 1 of 4
  // is the night that restores hit points, here from 5 to 60.
  SetRandomState(StateGiving({{2, 1}, {2, 0}, {4, 1}}));
  // The "x" is not accepted as an answer, which is why the question is still on the screen at the
  // second wait. T asks to stay, Y agrees to the fee, and the two spaces pass the night's key
  // waits.
  const AreaRun run = PlayArea(VisitStall, {"x", "T", "Y", " ", " "});
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(+playerRecord.gold, 0);
  EXPECT_EQ(+playerRecord.hitPoints, 60);
  const std::string asked = run.waits[1];
  EXPECT_NE(asked.find("\"What are you doing in my horse stall?\" asks the Tall Man."),
            std::string::npos);
  EXPECT_NE(asked.find("\"Well What's Your Answer?\" says Tall Man. :"), std::string::npos);
  EXPECT_NE(run.waits[2].find("\"Only If you pay me a 900 gold,\" says the Tall Man."),
            std::string::npos);
  // No line end after the answer: the Tall Man's reply follows the question.
  EXPECT_NE(run.said().find("Do You pay the Tall Man 900 in gold? (Y)es  (N)o :\"Ok... You may "
                            "stay now... Pleasant dreams...\" says the Tall Man.\r\n"),
            std::string::npos);
}

// One gold under the fee of 900 turns the Y into a fight, and the gold is not taken. Only two
// draws are fixed, so the course of the fight is left open and just its opening line with 750 is
// checked.
TEST_F(StablesTest, TooLittleGoldForTheFeeMeansAFight) {
  playerRecord.level = 3;
  playerRecord.gold = 899;
  SetRandomState(StateGiving({{2, 1}, {2, 0}}));
  // The lambda is called on the spot to build the script: two answers, then a surplus of R presses
  // to get out of the fight.
  const AreaRun run = PlayArea(VisitStall, [] {
    std::vector<std::string> keys = {"T", "Y"};
    for (int i = 0; i < 200; ++i) keys.push_back("R");
    return keys;
  }());
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(+playerRecord.gold, 899);
  EXPECT_NE(run.said().find("(N)o :\"Ooo, I'm sorry it looks like you don't have enough gold..."),
            std::string::npos);
  EXPECT_NE(run.all().find("Tall Man     : 750"), std::string::npos);
  EXPECT_EQ(run.all().find("As you sleep"), std::string::npos);
}

// The leaving reward is 10 experience per level, so level 4 goes from 500 to 540. Gold and hit
// points must keep the fixture's 1000 and 50 on both paths, since neither leads to a night.
TEST_F(StablesTest, AnswersWithoutANight) {
  // S: sent away, any key (T included) ends it. N then L: the leaving reward.
  const struct {
    std::vector<std::string> keys;
    int32_t experienceAfter;
    const char* says;
  } cases[] = {
      {{"S", "T"}, 500, "\"That is the way out. NOW GO!\" says the Tall Man."},
      {{"T", "N", "L", " "},
       540,
       "\"Thank You for leaving the stall, Here is 40 experience points\",says"},
  };
  for (const auto& c : cases) {
    SetUp();
    playerRecord.level = 4;
    SetRandomState(StateGiving({{2, 1}, {2, 0}}));
    const AreaRun run = PlayArea(VisitStall, c.keys);
    ASSERT_TRUE(run.returned);
    // As many waits as keys means each scripted key was needed and no further prompt came up.
    EXPECT_EQ(run.waits.size(), c.keys.size());
    EXPECT_EQ(+playerRecord.experience, c.experienceAfter);
    EXPECT_EQ(+playerRecord.gold, 1000);
    EXPECT_EQ(+playerRecord.hitPoints, 50);
    EXPECT_NE(run.all().find(c.says), std::string::npos);
    EXPECT_EQ(run.all().find("As you sleep"), std::string::npos);
  }
}

// Two ways to sleep without being asked: a first draw of 0 means nobody comes, while 1 followed by
// 1 means the Tall Man comes and runs off. Both then draw 1 of 4, so hit points end at 60.
TEST_F(StablesTest, SleepWithoutQuestions) {
  const struct {
    std::vector<Draw> draws;
    const char* line;
  } cases[] = {
      {{{2, 0}, {4, 1}},
       "  You find an open horse stall in the stable. You lay down and go to sleep."},
      {{{2, 1}, {2, 1}, {4, 1}},
       "A Tall Man comes by the stall, and you hear a strange nosie. The Tall Man runs"},
  };
  for (const auto& c : cases) {
    SetUp();
    SetRandomState(StateGiving(c.draws));
    const AreaRun run = PlayArea(VisitStall, {" ", " "});
    ASSERT_TRUE(run.returned);
    EXPECT_NE(run.waits[0].find(c.line), std::string::npos);
    EXPECT_EQ(+playerRecord.hitPoints, 60);
  }
}

// A night played from a chosen state. The arrays skills, uses and usesAfter share one order: death
// knight, mystical, thieving.
struct NightCase {
  const char* what;
  std::vector<Draw> draws;
  int16_t hitPoints;
  uint8_t strangeFlag;
  int8_t skills[3];
  int8_t uses[3];
  int16_t hitPointsAfter;
  uint8_t deadAfter;
  uint8_t strangeAfter;
  int8_t usesAfter[3];
};

// The first draw of 4 picks the night. 0 toggles strangeFlag: 5 becomes 0 and other values become
// 5. 1 restores hit points to 60. 2 takes a Random(20) loss, where 19 - 19 = 0 is death and 20 -
// 19 = 1 survives. 3 adds one use to the first skill above zero in the array order, so -1 is
// passed over; a count of 127 stays there instead of overflowing.
TEST_F(StablesTest, NightOutcomes) {
  const NightCase cases[] = {
      {"snap on", {{4, 0}}, 50, 0, {0, 0, 0}, {0, 0, 0}, 50, 0, 5, {0, 0, 0}},
      {"snap off", {{4, 0}}, 50, 5, {0, 0, 0}, {0, 0, 0}, 50, 0, 0, {0, 0, 0}},
      {"snap on from another value", {{4, 0}}, 50, 3, {0, 0, 0}, {0, 0, 0}, 50, 0, 5, {0, 0, 0}},
      {"restored", {{4, 1}}, 12, 0, {0, 0, 0}, {0, 0, 0}, 60, 0, 0, {0, 0, 0}},
      {"dead tired", {{4, 2}, {20, 19}}, 19, 0, {0, 0, 0}, {0, 0, 0}, 0, 5, 0, {0, 0, 0}},
      {"survives", {{4, 2}, {20, 19}}, 20, 0, {0, 0, 0}, {0, 0, 0}, 1, 0, 0, {0, 0, 0}},
      {"no loss", {{4, 2}, {20, 0}}, 1, 0, {0, 0, 0}, {0, 0, 0}, 1, 0, 0, {0, 0, 0}},
      {"death knight first", {{4, 3}}, 50, 0, {1, 1, 1}, {2, 2, 2}, 50, 0, 0, {3, 2, 2}},
      {"mystical next", {{4, 3}}, 50, 0, {0, 2, 1}, {0, 0, 0}, 50, 0, 0, {0, 1, 0}},
      {"thieving last", {{4, 3}}, 50, 0, {-1, 0, 3}, {0, 0, 0}, 50, 0, 0, {0, 0, 1}},
      {"no skill", {{4, 3}}, 50, 0, {0, 0, 0}, {4, 4, 4}, 50, 0, 0, {4, 4, 4}},
      {"uses at the top", {{4, 3}}, 50, 0, {1, 0, 0}, {127, 0, 0}, 50, 0, 0, {127, 0, 0}},
  };
  for (const NightCase& c : cases) {
    SetUp();
    playerRecord.hitPoints = c.hitPoints;
    playerRecord.strangeFlag = c.strangeFlag;
    playerRecord.deathKnightSkill = c.skills[0];
    playerRecord.mysticalSkill = c.skills[1];
    playerRecord.thievingSkill = c.skills[2];
    playerRecord.deathKnightUses = c.uses[0];
    playerRecord.mysticalUses = c.uses[1];
    playerRecord.thievingUses = c.uses[2];
    SetRandomState(StateGiving(c.draws));
    // SleepInStall is called directly, so the draws start with the night itself and not with the
    // Tall Man's visit.
    const AreaRun run = PlayArea(SleepInStall, {" ", " "});
    ASSERT_TRUE(run.returned) << c.what;
    EXPECT_EQ(+playerRecord.hitPoints, c.hitPointsAfter) << c.what;
    EXPECT_EQ(+playerRecord.dead, c.deadAfter) << c.what;
    EXPECT_EQ(+playerRecord.strangeFlag, c.strangeAfter) << c.what;
    EXPECT_EQ(+playerRecord.deathKnightUses, c.usesAfter[0]) << c.what;
    EXPECT_EQ(+playerRecord.mysticalUses, c.usesAfter[1]) << c.what;
    EXPECT_EQ(+playerRecord.thievingUses, c.usesAfter[2]) << c.what;
    // The death text must show exactly when the case expects death, which also catches it
    // appearing on a harmless night.
    EXPECT_EQ(run.screen.find("Dead tired.....") != std::string::npos, c.deadAfter == 5) << c.what;
    if (c.draws[0].value == 3) {
      EXPECT_EQ(ScreenRowOf(run.waits[1], 2), " As you sleep Press any key to continue.") << c.what;
    }
  }
}

// A loss of 15 from 10 hit points leaves -5, so the value is not raised to 0. The script has no D
// for the menu: after the death RunStables must return by itself, with three waits in all.
TEST_F(StablesTest, DeathInTheStallLeavesTheStables) {
  playerRecord.hitPoints = 10;
  SetRandomState(StateGiving({{2, 0}, {4, 2}, {20, 15}}));
  const AreaRun run = PlayArea(RunStables, {"N", " ", " "});
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(run.waits.size(), 3u);
  EXPECT_EQ(+playerRecord.dead, 5);
  EXPECT_EQ(+playerRecord.hitPoints, -5);
  EXPECT_EQ(doorState.visitEnding, VisitEnding::DeadTired) << "what the visit log tells";
}

// Draws for fightDamage come in the order c, defence, strength.
struct DamageCase {
  int16_t strength;
  int16_t defence;
  std::vector<Draw> draws;
  int8_t damage;
};

// With c = 0 the raw damage is the strength draw minus the defence draw, cut to its low byte and
// read as signed: 200 becomes -56, 256 becomes 0 and 299 becomes 43. With c = 1, strength 600 and
// a draw of 20 give 20 + 300 - 20 = 300, and 300 - 256 = 44.
TEST_F(StablesTest, DamageIsTheLowByteReadAsSigned) {
  const DamageCase cases[] = {
      {300, 1, {{2, 0}, {1, 0}, {300, 127}}, 127},
      {300, 1, {{2, 0}, {1, 0}, {300, 128}}, -128},
      {300, 1, {{2, 0}, {1, 0}, {300, 200}}, -56},
      {300, 1, {{2, 0}, {1, 0}, {300, 256}}, 0},
      {300, 1, {{2, 0}, {1, 0}, {300, 299}}, 43},
      {300, 2, {{2, 0}, {2, 1}, {300, 0}}, -1},
      // c = 1: raw = b + S div 2 - (a + 20); with D = 21 the defence draw is Random(1).
      {600, 21, {{2, 1}, {1, 0}, {300, 20}}, 44},
      {600, 21, {{2, 1}, {1, 0}, {300, 104}}, -128},
      {601, 21, {{2, 1}, {1, 0}, {300, 0}}, 24},
  };
  for (const DamageCase& c : cases) {
    SetRandomState(StateGiving(c.draws));
    EXPECT_EQ(fightDamage(c.strength, c.defence), c.damage)
        << c.strength << " vs " << c.defence << " b=" << c.draws.back().value;
  }
}

// Bounds below zero are taken as unsigned 16-bit numbers, S div 2 truncates toward zero.
TEST_F(StablesTest, DamageBoundsWrapAsUnsigned) {
  const struct {
    int16_t strength, defence;
    uint16_t c;
    uint16_t defenceBound, strengthBound;
    int half;
  } cases[] = {
      {1825, 10, 1, 65526, 912, 912},
      {-3, 1000, 0, 1000, 65533, 0},
      {-3, 1000, 1, 980, 65535, -1},
      {1825, -5, 0, 65531, 1825, 0},
  };
  for (const auto& c : cases) {
    const uint32_t state = StateGiving({{2, c.c}});
    // Replays the same draws with the expected bounds, so the result can be worked out here
    // without calling fightDamage. A wrong bound in the function would normally give another
    // number.
    const std::vector<uint16_t> d = DrawsFrom(state, {2, c.defenceBound, c.strengthBound});
    const int raw = c.c == 1 ? d[2] + c.half - (d[1] + 20) : d[2] - d[1];
    SetRandomState(state);
    EXPECT_EQ(fightDamage(c.strength, c.defence), int8_t(uint8_t(raw & 0xFF)))
        << c.strength << " vs " << c.defence;
    // Advances a copy of the state three times and compares it with the generator. The bound of 1
    // is arbitrary, as only the number of steps matters.
    EXPECT_EQ(RandomState(), [&] {
      uint32_t s = state;
      for (int i = 0; i < 3; ++i) NextDraw(s, 1);
      return s;
    }()) << "three draws";
  }
}

// The boundary lies between the two levels tried: level 10 meets Gorvald Tusk with 75, level 11
// gets the warning and then the Tall Man with 750.
TEST_F(StablesTest, GorvaldTuskFightsUpToLevelTen) {
  for (int16_t level : {10, 11}) {
    SetUp();
    playerRecord.level = level;
    const AreaRun run = PlayArea(TallManFight, Keys("R", 400));
    ASSERT_TRUE(run.returned) << level;
    const std::string all = run.all();
    const bool warned = all.find("\"Your a FOOL!!!!  The Tall Man is one powerful Man. He is as") !=
                        std::string::npos;
    const bool tuskFought = all.find("Gorvald Tusk : 75") != std::string::npos;
    EXPECT_EQ(warned, level == 11);
    EXPECT_EQ(tuskFought, level == 10);
    if (level == 11) {
      EXPECT_NE(all.find(" Tall Man : 750"), std::string::npos);
    }
  }
}

// A state from which the Tall Man's strike of the first turn hits (after the escape draw).
uint32_t StateWhereTallManHits(int16_t defence, bool escapeNine) {
  // Tries states upward from 1 without a limit, so it relies on a match existing. It leaves the
  // generator wherever the search stopped; callers must install the returned state themselves.
  for (uint32_t s = 1;; ++s) {
    SetRandomState(s);
    const bool nine = Random(10) + 1 == 9;
    if (nine != escapeNine) continue;
    // After a clean escape no strike follows, so damage matters only when the escape draw is not
    // 9. The draws here must keep the order used by the fight.
    if (escapeNine || fightDamage(1825, defence) > 0) return s;
  }
}

// With 1 hit point any hit kills. After that the turn must stop: no swing by the caller, no
// victory text and no change to the starting 500 experience.
TEST_F(StablesTest, FallenCallerDoesNotStrikeBack) {
  playerRecord.hitPoints = 1;
  SetRandomState(StateWhereTallManHits(playerRecord.defensiveStrength, false));
  const AreaRun run = PlayArea(FightTallMan, {"A"});
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(+playerRecord.dead, 5);
  EXPECT_EQ(doorState.visitEnding, VisitEnding::KilledByTallMan) << "what the visit log tells";
  EXPECT_LE(+playerRecord.hitPoints, 0);
  EXPECT_NE(run.screen.find("Tall Man Hits You with "), std::string::npos);
  EXPECT_EQ(run.screen.find("You hit the Tall Man"), std::string::npos);
  EXPECT_EQ(run.screen.find("You swing and hit nothing"), std::string::npos);
  EXPECT_EQ(run.screen.find("YOU WON"), std::string::npos);
  EXPECT_EQ(+playerRecord.experience, 500);
}

// R ends the fight after a single wait either way. A clean escape costs nothing, while a failed
// one costs one hit first; a strike is a signed byte, so at most 127 of the 500 hit points are
// lost.
TEST_F(StablesTest, RunningAwayEndsTheFight) {
  for (bool clean : {true, false}) {
    SetUp();
    playerRecord.hitPoints = 500;  // more than one strike can take
    SetRandomState(StateWhereTallManHits(playerRecord.defensiveStrength, clean));
    const AreaRun run = PlayArea(FightTallMan, {"R"});
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(run.waits.size(), 1u);
    EXPECT_EQ(run.screen.find(" You make a clean get away....") != std::string::npos, clean);
    EXPECT_EQ(playerRecord.hitPoints < 500, !clean);
    EXPECT_EQ(+playerRecord.dead, 0);
  }
}

// The reward is 30 experience per level, taking 500 to 650 at level 5. The draws are not fixed, so
// high hit points and attack strength and a long run of A presses make sure the caller outlasts
// the Tall Man.
TEST_F(StablesTest, WinningAtLevelFiveGives150) {
  playerRecord.level = 5;
  playerRecord.hitPoints = 32000;
  playerRecord.attackStrength = 30000;
  const AreaRun run = PlayArea(FightTallMan, Keys("A", 2000));
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(+playerRecord.dead, 0);
  EXPECT_EQ(+playerRecord.experience, 650);
  EXPECT_NE(run.waits.back().find(" YOU WON!!!!!  You Gain 150 experience points."),
            std::string::npos);
}

}  // namespace
