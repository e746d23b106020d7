/*
 * Plays one search among the tombs and books its outcome in playerRecord. SearchGraves draws what
 * every tomb holds, asks for a tomb until the number is valid, then either names a worthless find
 * or hands over to FindGold. There the answer from AskCharity and one more draw decide whether
 * gold or experience changes.
 */
#include <array>

#include "common/amounts.h"
#include "common/random.h"
#include "common/text.h"
#include "data/player_record.h"
#include "door/door.h"
#include "graveyard/graveyard.h"
#include "platform/host/clock.h"
#include "platform/pc/machine.h"

namespace {

// The prompt in SearchGraves spells out "1-8", so it must change together with this number.
constexpr int kTombs = 8;
constexpr int32_t kGoldPerLevel = 50;
constexpr int32_t kCharityExperiencePerLevel = 10;
constexpr int32_t kGreedPenaltyPerLevelSquared = 10;
constexpr int kSearchDots = 18;

// What lies behind a tomb without the gold, by its drawn contents 1 to 4.
constexpr std::array<const char*, 5> kTombFinds = {"", "`0DIRT`2.", "`2FAKE GOLD`0.", "`2BONES`0.",
                                                   "`2AIR`0."};

// The sack's gold is not added to the player's gold here; the reward is experience alone, 50
// points at level 5.
void GiveToCharity() {
  DoorWriteLine("Your heart fills with a warm feeling....");
  const int32_t gain = ClampToLong(int64_t(kCharityExperiencePerLevel) * playerRecord.level);
  playerRecord.experience = ClampToLong(int64_t(playerRecord.experience) + gain);
}

void KeepGold(int32_t amount) {
  // The sum is made in 64 bits, so it cannot overflow before ClampToLong sees it.
  playerRecord.gold = ClampToLong(int64_t(playerRecord.gold) + amount);
}

void FindGold() {
  const int32_t amount = ClampToLong(int64_t(kGoldPerLevel) * playerRecord.level);
  DoorWriteLine("You found an old sack filled with " + IntToStr(amount) + " gold in it.");
  // The question is asked either way; only on this draw's 1 does keeping the gold cost.
  if (Random(2) == 1) {
    if (AskCharity()) {
      GiveToCharity();
    } else {
      DoorWriteLine("Your heart fills with an evil feeling....");
      KeepGold(amount);
      // Grows with the square of the level: at level 5 the player keeps 250 gold and the penalty
      // is 10 * 5 * 5 = 250.
      const int32_t penalty = ClampToLong(int64_t(kGreedPenaltyPerLevelSquared) *
                                          playerRecord.level * playerRecord.level);
      playerRecord.experience = ExperienceAfterPenalty(playerRecord.experience, penalty);
    }
  } else if (AskCharity()) {
    GiveToCharity();
  } else {
    KeepGold(amount);
  }
}

}  // namespace

void SearchGraves() {
  // Slot 0 stays unused so that the tomb number typed is the index. The contents drawn for the
  // gold tomb are never shown.
  std::array<int, kTombs + 1> contents{};
  for (int tomb = 1; tomb <= kTombs; ++tomb) contents[tomb] = Random(4) + 1;
  const int goldTomb = Random(kTombs) + 1;
  int16_t choice = 0;
  do {
    DoorClearScreen();
    DoorShowFile(doorState.moduleDir + "grave.ans");
    DoorWriteLine("");
    DoorWriteLine("`2Look behind which Tomb `0Stone`2? (1-8): ");
    // Input that is not a number reads as 0, which fails the range check and brings the screen and
    // question back.
    DoorReadInt(choice);
  } while (choice < 1 || choice > kTombs);
  DoorWriteLine("");
  DoorWriteLine("`2");
  for (int i = 0; i < kSearchDots; ++i) {
    DelayMs(kSearchDotMs);
    DoorWrite(".");
  }
  DoorWriteLine("");
  if (choice == goldTomb) {
    FindGold();
  } else {
    DoorWriteLine("");
    DoorWrite("`2 You find an old sack filled with ");
    DoorWriteLine(kTombFinds[contents[choice]]);
    DoorWriteLine("");
  }
  DoorPressAnyKey();
}

bool AskCharity() {
  DoorWriteLine("`2A real `0Tall Man`2 walks up to you and ask if you would donate");
  DoorWriteLine("the gold to the Missing Children's Fund?");
  DoorWriteLine(" `2(`0Y`2)es");
  DoorWriteLine(" `2(`0N`2)o");
  DoorWriteLine("");
  DoorWrite(" Do You give the gold to the Missing Children's Fund? :");
  const uint8_t key = ReadGraveyardKey("YN");
  DoorWriteLine("");
  DoorWriteLine("");
  return key == 'Y';
}
