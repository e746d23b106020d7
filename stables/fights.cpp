/*
 * Plays the fights with the Tall Man. TallManFight chooses by level: a higher-level caller is
 * warned and fights alone, while for the others Gorvald Tusk fights first and the caller steps in
 * only if he loses. Both fights take their blows from fightDamage, where a result of 0 or less is
 * a miss. The caller's wounds, death and experience go straight into playerRecord.
 */
#include <algorithm>
#include <cstdint>

#include "common/amounts.h"
#include "common/random.h"
#include "common/text.h"
#include "data/player_record.h"
#include "door/door.h"
#include "stables/stables.h"

namespace {

constexpr uint8_t kDead = 5;

// Draws from 0 .. n-1 with n taken as an unsigned 16-bit number, as the generator takes it.
int DrawBelow(int n) {
  // A negative n is not cut to 0: a defence of 15 makes defence - 20 equal -5, which is passed on
  // as 65531.
  return Random(uint16_t(n));
}

// Stops at INT16_MIN because a narrowed result could wrap to a healthy total: -32760 less 100
// would become 32676.
void LoseHitPoints(int damage) {
  playerRecord.hitPoints = int16_t(std::max<int>(INT16_MIN, playerRecord.hitPoints - damage));
}

}  // namespace

// Picks one of two formulas at random, then keeps only the low byte of the result. A raw value of
// 300 therefore hits for 44, while 200 turns into -56 and counts as a miss; no blow exceeds 127.
int8_t fightDamage(int16_t strength, int16_t defence) {
  const int half = strength / 2;  // truncated toward zero
  int raw = 0;
  if (Random(2) == 1) {
    // For a defence above 20, a + 20 runs from 20 to defence - 1, and b + half stays in the upper
    // half of the strength: 912 to 1823 for a strength of 1825.
    const int a = DrawBelow(defence - 20);
    const int b = DrawBelow(half);
    raw = b + half - (a + 20);
  } else {
    const int a = DrawBelow(defence);
    const int b = DrawBelow(strength);
    raw = b - a;
  }
  // The strike is the low byte of raw read as a signed 8-bit number.
  return int8_t(uint8_t(raw & 0xFF));
}

void PressAnyKeyLine() {
  DoorWriteLine(" Press Any Key...");
  DoorReadKey();
}

// A caller at level 10 still has Gorvald Tusk fight first; from level 11 the caller fights alone.
void TallManFight() {
  if (playerRecord.level > kTuskLevelLimit) {
    TuskWarns();
    FightTallMan();
  } else if (TuskFightsTallMan()) {
    FightTallMan();
  } else {
    TuskOutOfBreath();
  }
}

void TuskWarns() {
  DoorWriteLine(" `2As you go to battle the `0Tall Man `2, `0Gorvald Tusk `2stops you.");
  DoorWriteLine("`0\"Your a FOOL!!!!  The Tall Man is one powerful Man. He is as");
  DoorWriteLine("powerful as me, and it is hard for me to beat the Tall Man. Good Luck,");
  DoorWriteLine("FOOL!!!!\"`2, says `0Gorvald Tusk.");
  DoorPressAnyKey();
}

// Fights without touching playerRecord. True needs the Tall Man standing and Gorvald Tusk fallen;
// if both fall in the same turn the result is false, so the caller is spared the fight and
// TuskOutOfBreath gives the reward.
bool TuskFightsTallMan() {
  // Gives a defence of 1000 to 1014, and the next draw gives 750 to 756 hit points.
  const int16_t tuskDefence = int16_t(kTallManDefence + Random(15));
  int32_t tuskHitPoints = kTallManHitPoints + Random(7);
  int32_t tallManHitPoints = kTallManHitPoints;
  do {
    DoorWriteLine("`0Tall Man     `2: " + IntToStr(tallManHitPoints));
    DoorWriteLine("`0Gorvald Tusk `2: " + IntToStr(tuskHitPoints));
    int8_t d = fightDamage(kTallManStrength, tuskDefence);
    if (d > 0) {
      tuskHitPoints -= d;
      DoorWriteLine("`0Tall Man `2Hits `0Gorvald Tusk `2with `0" + IntToStr(d) + " `2damage.");
    } else {
      DoorWriteLine("`0Tall Man `2swings and hits nothing but air...");
    }
    // Gorvald Tusk strikes back in the same turn, even after falling.
    d = fightDamage(kTallManStrength, kTallManDefence);
    if (d > 0) {
      tallManHitPoints -= d;
      DoorWriteLine("`0Gorvald Tusk `2Hits `0Tall Man `2with `0" + IntToStr(d) + " `2damage.");
    } else {
      DoorWriteLine("`0Gorvald Tusk `2swings and hits nothing but air...");
    }
    DoorWriteLine("");
    PressAnyKeyLine();
  } while (tallManHitPoints > 0 && tuskHitPoints > 0);

  bool tallManWon = false;
  if (tallManHitPoints <= 0 && tuskHitPoints > 0) {
    DoorWriteLine("`2The `0Gorvald Tusk `2 Wins!!!!!");
  } else if (tuskHitPoints <= 0 && tallManHitPoints > 0) {
    DoorWriteLine("`2The `0Tall Man `2Wins!!!!!! You are Doomed!!!");
    tallManWon = true;
  }
  PressAnyKeyLine();
  return tallManWon;
}

void TuskOutOfBreath() {
  DoorWriteLine(" `2One out of breath `0Gorvald Tusk `2says, `0\"You should not be so");
  DoorWriteLine("willing to fight such a powerful man.  The Tall Man can easily kill me");
  DoorWriteLine("and/or you.\"");
  DoorWriteLine("");
  DoorWriteLine("For some strange reason you feel a little smarter...");
  playerRecord.experience = ClampToLong(int64_t(playerRecord.experience) + kTuskWinReward);
}

// The Tall Man starts with his full hit points here, even after a fight with Gorvald Tusk. He
// strikes first in each turn, and choosing to run ends the fight after that turn whether or not
// the escape worked.
void FightTallMan() {
  int32_t tallManHitPoints = kTallManHitPoints;
  const std::string name = PlayerName(playerRecord);
  uint8_t key = 0;
  do {
    DoorWriteLine(" `0" + name + " `2: " + IntToStr(playerRecord.hitPoints));
    DoorWriteLine(" `0Tall Man `2: " + IntToStr(tallManHitPoints));
    DoorWriteLine("");
    DoorWriteLine(" `2(`0A`2)ttack");
    DoorWriteLine(" `2(`0R`2)un Away");
    DoorWriteLine("");
    DoorWrite("`2Your Command, `0" + name + " `2:");
    key = ReadChoiceKey("AR");
    DoorWriteLine("");
    // Drawn on every turn, also for an attack. Only a 9 out of 1 to 10 lets a runner go unhurt;
    // otherwise he takes the Tall Man's swing before leaving.
    const int escape = Random(10) + 1;
    if (key == 'R' && escape == 9) {
      DoorWriteLine(" `2You make a clean get away....");
    } else {
      const int8_t d = fightDamage(kTallManStrength, playerRecord.defensiveStrength);
      if (d > 0) {
        LoseHitPoints(d);
        DoorWriteLine("`0Tall Man `2Hits You with " + IntToStr(d) + " damage.");
      } else {
        DoorWriteLine("`0Tall Man `2swings and hits nothing but air...");
      }
      // Marked before the caller's own blow, so a caller who has just fallen does not strike back.
      if (playerRecord.hitPoints <= 0) playerRecord.dead = kDead;
    }
    if (key == 'A' && playerRecord.dead != kDead) {
      const int8_t d = fightDamage(playerRecord.attackStrength, kTallManDefence);
      if (d > 0) {
        tallManHitPoints -= d;
        DoorWriteLine("`2You hit the `0Tall Man `2with " + IntToStr(d) + " damage.");
      } else {
        DoorWriteLine("`2You swing and hit nothing but air...");
      }
    }
  } while (tallManHitPoints > 0 && playerRecord.hitPoints > 0 && key != 'R');

  if (playerRecord.hitPoints <= 0) {
    playerRecord.dead = kDead;
    doorState.visitEnding = VisitEnding::KilledByTallMan;
  }
  // Running away leaves both sides standing and earns nothing. A win at level 12 gives 30 * 12 =
  // 360 experience.
  if (tallManHitPoints <= 0 && playerRecord.dead != kDead) {
    DoorWriteLine("");
    const int32_t reward = ClampToLong(int64_t(kFightRewardPerLevel) * playerRecord.level);
    playerRecord.experience = ClampToLong(int64_t(playerRecord.experience) + reward);
    DoorWriteLine(" YOU WON!!!!!  You Gain " + IntToStr(reward) + " experience points. ");
    PressAnyKeyLine();
  }
}
