/*
 * Runs the stables menu and the horse window, and supplies the key reader shared with the stall
 * and the fights. RunStables redraws the menu after each choice and sends the caller to BuyHorse
 * or VisitStall. These report back through playerRecord rather than a return value, so the loop
 * checks for death after every choice and leaves at once if the caller has died.
 */
#include "common/amounts.h"
#include "common/text.h"
#include "data/config.h"
#include "data/player_record.h"
#include "data/race_record.h"
#include "door/door.h"
#include "stables/stables.h"

namespace {

constexpr uint8_t kDead = 5;

// Two spaces and 38 "=-" units in alternating colours.
void HeaderRule(const std::string& unit) {
  DoorWrite("  ");
  for (int i = 0; i < 38; ++i) DoorWrite(unit);
  DoorWriteLine("");
}

// Like ReadChoiceKey, but once the caller is dead any key ends the wait.
uint8_t ReadMenuKey() {
  for (;;) {
    const uint8_t key = uint8_t(UpCaseChar(char(DoorReadKey())));
    if (key == 'B' || key == 'N' || key == 'D' || playerRecord.dead == kDead) return key;
  }
}

}  // namespace

// The key is raised to upper case before the search, so choices must hold capitals: a lower-case
// letter in it could never match. An empty list would wait forever.
uint8_t ReadChoiceKey(const std::string& choices) {
  for (;;) {
    const char key = UpCaseChar(char(DoorReadKey()));
    if (choices.find(key) != std::string::npos) return uint8_t(key);
  }
}

void RunStables() {
  for (;;) {
    DoorClearScreen();
    HeaderRule("`0=`2-");
    DoorWriteLine("                             `2The Stables");
    HeaderRule("`2=`0-");
    DoorWriteLine("");
    DoorWriteLine("");
    DoorWriteLine("  `2Get in line to `0(`$B`0)`2uy a horse... or");
    DoorWriteLine("");
    DoorWriteLine("  `2Take a `0(`$N`0)`2ap in one of the open horse stalls... or");
    DoorWriteLine("");
    DoorWriteLine("  `2Head back towards the `0(`$D`0)`5ust Mile`2.");
    DoorWriteLine("");
    DoorWriteLine("");
    DoorWrite("`2So, What do you want to do today? ");
    const uint8_t key = ReadMenuKey();
    if (key == 'B') {
      if (moduleConfig.horseSalesEnabled) {
        BuyHorse();
      } else {
        ShowSalesClosed();
      }
    } else if (key == 'N') {
      // A nap is allowed while the naps taken do not exceed the limit; the 8-bit count
      // wraps, so a limit of 255 never runs out.
      if (raceRecord.napsTaken > moduleConfig.napLimit) {
        // With a limit of 3, counts 0 to 3 pass, which gives four naps; a count of 4 is refused.
        ShowCannotSleep();
      } else {
        VisitStall();
        // Counted after the visit returns, whatever happened there: being sent away or losing a
        // fight uses up a nap just as sleep does.
        raceRecord.napsTaken = uint8_t(raceRecord.napsTaken + 1);
      }
    }
    if (key == 'D' || playerRecord.dead == kDead) return;
  }
}

void BuyHorse() {
  DoorClearScreen();
  HeaderRule("`0=`2-");
  DoorWriteLine("                                 `0Buy a Horse2");
  HeaderRule("`2=`0-");
  DoorWriteLine("");
  DoorWriteLine(" `2As you walk up to a window a real Tall Man asks you,");
  if (playerRecord.hasHorse == 1) {
    DoorWriteLine(
        "`0\"Why, are you here? You already have a horse, you can only have one horse.\"`2");
    DoorWriteLine("`2Your face turns `4red`2 as you realize the Tall Man is right.");
    DoorWriteLine("");
    DoorWriteLine("");
    PressAnyKeyLine();
  } else {
    // Multiplied in 64 bits so that a high level cannot overflow before ClampToLong; level 3 pays
    // 15000.
    const int32_t price = ClampToLong(int64_t(kHorsePricePerLevel) * playerRecord.level);
    DoorWriteLine("  `0\"So, you want to buy a horse, but it will cost you " + IntToStr(price));
    DoorWriteLine("gold pieces.\"`2, says the Tall Man.");
    DoorWriteLine("");
    DoorWrite(" Do you agree the Tall Man's terms? (Y/N): ");
    const uint8_t answer = ReadChoiceKey("YN");
    DoorWriteLine("");
    if (answer == 'N') {
      DoorWriteLine("`2Fine, `4Get out of here NOW!!!!!!!!!!!!");
    } else if (playerRecord.gold >= price) {
      playerRecord.gold = ClampToLong(int64_t(playerRecord.gold) - price);
      // ShowNoRaceNotice tests for exactly 1, as does the check above that refuses a second horse.
      playerRecord.hasHorse = 1;
      DoorWriteLine("`0\"You are the proud owner of a horse\"`2, says `0Tall Man`2.");
    } else {
      // Agreeing to the price without having the gold costs experience instead, with a penalty of
      // 60 at level 3. Answering N costs nothing, and gold equal to the price is enough to buy.
      playerRecord.experience = ExperienceAfterPenalty(
          playerRecord.experience, int64_t(kCheatPenaltyPerLevel) * playerRecord.level);
      DoorWriteLine("`0\"GET OUT OF FACE YOU CHEAT!!!!\"`2, ScReAmS the `0Tall Man`2.");
    }
  }
  DoorPressAnyKey();
}

void ShowSalesClosed() {
  DoorWriteLine("");
  DoorWriteLine(" `0\"I'm sorry you can not buy a horse, because the Sysop");
  DoorWriteLine("has disabled this feature.  If you would to see this");
  DoorWriteLine("feature enable, then leave a message to the Sysop of");
  DoorWriteLine("this bbs.\"`2, says the `0Tall Man`2.");
  DoorPressAnyKey();
}

void ShowCannotSleep() {
  DoorWriteLine(" For some strange reason, you can not fall asleep...");
  DoorPressAnyKey();
}
