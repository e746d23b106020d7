/*
 * Plays a nap in a horse stall, from lying down to its outcome. VisitStall makes up to two even
 * draws: the caller sleeps undisturbed half the time, and in half of the rest the Tall Man is
 * called away. Otherwise he questions the caller, and the answers lead to being sent away, a fee,
 * a reward for leaving or a fight. A paid fee and both lucky draws end in SleepInStall, which
 * changes the caller's record by one of four outcomes.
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

constexpr uint8_t kYes = 5;
constexpr uint8_t kDead = 5;

// Writes 78 characters and leaves the line open; VisitStall adds the last \"=\" and ends the line.
void StallRule() {
  DoorWrite("`0");
  for (int i = 0; i < 39; ++i) DoorWrite("=-");
}

// A uses-today count raised by one; it stays at the top of its signed 8-bit range.
void RaiseUses(int8_t& uses) {
  // Without the test a count of 127 would wrap to -128.
  if (uses < INT8_MAX) ++uses;
}

void SendAway() {
  DoorWriteLine("`0\"That is the way out. NOW GO!\"`2 says the `0Tall Man.");
  DoorWriteLine("Press Any Key...");
  DoorReadKey();
}

void RefuseFee() {
  DoorWriteLine("");
  DoorWriteLine("`2The `0Tall Man`2 says, `0\"It's better to be honset, then to deceive");
  DoorWriteLine("someone about anything. Any how I must ask you to leave the stall, now!\"`2");
  DoorWriteLine("");
  DoorWriteLine(" `2(`0L`2)eave the stall now...");
  DoorWriteLine(" `2(`0A`2)ttack the Tall Man...");
  DoorWriteLine("");
  DoorWrite("So, What are you going to do? :");
  const uint8_t key = ReadChoiceKey("LA");
  DoorWriteLine("");
  DoorWriteLine("");
  if (key == 'A') {
    TallManFight();
    return;
  }
  // Leaving quietly earns 10 experience per level, so 50 at level 5, while attacking goes to
  // TallManFight without this reward.
  const int32_t reward = ClampToLong(int64_t(kLeavingRewardPerLevel) * playerRecord.level);
  playerRecord.experience = ClampToLong(int64_t(playerRecord.experience) + reward);
  DoorWriteLine("`0\"Thank You for leaving the stall, Here is " + IntToStr(reward) +
                " experience points\"`2,says");
  DoorWriteLine("the `0Tall Man`2.");
  DoorWriteLine("Press Any Key");
  DoorReadKey();
}

void AskFee() {
  // Grows with the square of the level: 400 at level 2, 2500 at level 5. The product is formed in
  // 64 bits because it no longer fits 32 from level 4635 on.
  const int32_t fee =
      ClampToLong(int64_t(kStallFeePerLevelSquared) * playerRecord.level * playerRecord.level);
  DoorWriteLine("`0\"Only If you pay me a " + IntToStr(fee) + " gold,\"`2 says the `0Tall Man`2.");
  DoorWriteLine(" ");
  DoorWrite(" `2Do You pay the Tall Man " + IntToStr(fee) + " in gold? (`0Y`2)es  (`0N`2)o :");
  if (ReadChoiceKey("YN") == 'N') {
    RefuseFee();
    return;
  }
  if (playerRecord.gold >= fee) {
    playerRecord.gold = ClampToLong(int64_t(playerRecord.gold) - fee);
    DoorWriteLine("`0\"Ok... You may stay now... Pleasant dreams...\"`2 says the `0Tall Man`2.");
    SleepInStall();
    return;
  }
  DoorWriteLine("`0\"Ooo, I'm sorry it looks like you don't have enough gold... I'm going to");
  DoorWriteLine("to ask you leave this stall right away... Sorry...\"`2 says the `0Tall Man`2.");
  // A caller who agreed to pay but lacks the gold goes straight to the fight, without the choice
  // to leave that RefuseFee offers.
  TallManFight();
}

}  // namespace

void VisitStall() {
  DoorClearScreen();
  StallRule();
  DoorWrite("=");
  DoorWriteLine("");
  DoorWriteLine("Stable Stall");
  StallRule();
  DoorWriteLine("=`2");
  DoorWrite("  `2You find an open horse stall in the stable. ");
  if (Random(2) == 0) {
    DoorWriteLine("`2You lay down and go to sleep.");
    SleepInStall();
    return;
  }
  DoorWriteLine("`2As you go to lay down in the stall,");
  DoorWrite("`2A Tall Man comes by the stall, and ");
  // A second draw, separate from the first; only a 0 here brings on the questions below.
  if (Random(2) == 1) {
    DoorWriteLine("`2you hear a strange nosie. The `0Tall Man`2 runs");
    DoorWriteLine("to see what it was.  You're safe for now.");
    SleepInStall();
    return;
  }
  DoorWriteLine("`2stops and turns to you inside the stall");
  DoorWriteLine("`0\"What are you doing in my horse stall?\" `2asks the `0Tall Man`2.");
  DoorWriteLine(" ");
  DoorWriteLine(" `2(`0T)`2aking a nap.");
  DoorWriteLine(" `2(`0S)`2earching for a way out of this stable.");
  DoorWrite("`0\"Well What's Your Answer?\" `2says Tall Man. :");
  const uint8_t answer = ReadChoiceKey("TS");
  DoorWriteLine("");
  DoorWriteLine(" ");
  if (answer == 'S') {
    SendAway();
  } else {
    AskFee();
  }
}

void SleepInStall() {
  // Waits before clearing, or the text just written by VisitStall or AskFee would vanish unread.
  DoorPressAnyKey();
  DoorClearScreen();
  DoorWriteLine(" ");
  DoorWrite(" `2As you sleep ");
  switch (Random(4) + 1) {
    case 1:
      DoorWriteLine("`2The `0Tall Man`2 finds you inside the stall.  The");
      DoorWriteLine("`2Tall Man snips his fingers, and then you feel strange.");
      // Each such dream flips the flag between 5 and 0, and any value other than 5 becomes 5.
      playerRecord.strangeFlag = playerRecord.strangeFlag == kYes ? 0 : kYes;
      break;
    case 2:
      DoorWriteLine("`2You sleep all night with any problems... At least");
      DoorWriteLine("you think so...");
      playerRecord.hitPoints = playerRecord.hitMax;
      break;
    case 3: {
      DoorWriteLine("`2You don't sleep all night with all kinds of problems... You");
      DoorWrite("feel worst than when you start out... ");
      // Takes 0 to 19 hit points, so a caller with 20 or more survives the night, while one with
      // 10 who loses 15 ends at -5 and dies.
      const int loss = Random(20);
      playerRecord.hitPoints = int16_t(std::max<int>(INT16_MIN, playerRecord.hitPoints - loss));
      if (playerRecord.hitPoints <= 0) {
        // RunStables reads this mark once VisitStall returns and leaves the menu.
        playerRecord.dead = kDead;
        doorState.visitEnding = VisitEnding::DeadTired;
        DoorWrite("Dead tired.....");
      }
      DoorWriteLine("");
      break;
    }
    default:
      // Only the first skill the caller has, in this order, gains a use.
      if (playerRecord.deathKnightSkill > 0) {
        RaiseUses(playerRecord.deathKnightUses);
      } else if (playerRecord.mysticalSkill > 0) {
        RaiseUses(playerRecord.mysticalUses);
      } else if (playerRecord.thievingSkill > 0) {
        RaiseUses(playerRecord.thievingUses);
      }
      break;
  }
  DoorPressAnyKey();
}
