/*
 * Draws the main menu, waits for an offered key and runs the area behind it, over and over until
 * the caller leaves for town or is found dead after a choice. One table ties each key to its
 * function and serves both the key reader and the loop. The menu text is written out separately,
 * so a new entry needs a change in both places.
 */
#include <string>

#include "common/text.h"
#include "data/player_record.h"
#include "door/door.h"
#include "graveyard/graveyard.h"
#include "main/main.h"
#include "race/race.h"
#include "stables/stables.h"

namespace {

// The one value of playerRecord.dead that ends the menu loop; other nonzero values do not.
constexpr uint8_t kDead = 5;

void RulerLine() {
  DoorWrite("  ");
  for (int i = 0; i < 38; ++i) DoorWrite("`2=-");
  DoorWriteLine("");
}

void DrawMainMenu() {
  DoorClearScreen();
  RulerLine();
  DoorWriteLine("                             `0Gorvald Tusk's `5Dust Mile");
  RulerLine();
  DoorWriteLine("");
  DoorWriteLine("");
  DoorWriteLine("  `2As you near `0Gorvald Tusk's `5Dust Mile `2you see a race track, and");
  DoorWriteLine("some stables near the race track.  You think to yourself that must be");
  DoorWriteLine("where they are keeping the horses that are going to race today.");
  DoorWriteLine("");
  DoorWriteLine("");
  DoorWriteLine(" `2Go to the `0(`$D`0)`5ust Mile");
  DoorWriteLine(" `2Go to the `0(`$S`0)`2tables");
  DoorWriteLine(" `2Go to `0Gorvald Tusk`2's `0(`$G`0)`8rave Yard `0of Failures");
  DoorWriteLine("");
  DoorWriteLine(" `2Go back to `0(`$T`0)`2own");
  DoorWriteLine("");
  DoorWrite("`2So, Where Do You Want To Go Today? ");
}

void EnterTrack() {
  // Both are needed: a caller with a horse but 0 gold gets the notice.
  if (playerRecord.hasHorse == 1 && playerRecord.gold > 0) {
    RunTrackVisit();
  } else {
    ShowNoRaceNotice();
  }
}

// The offered keys and the area each one enters (T enters none: back to town).
struct MenuChoice {
  char key;
  void (*enter)();
};
constexpr MenuChoice kMenuChoices[] = {
    {'D', EnterTrack},
    {'S', RunStables},
    {'G', RunGraveyard},
    {'T', nullptr},
};

// Waits for one of the offered keys, upper-cased; any other key is ignored without output.
const MenuChoice& ReadMenuChoice() {
  for (;;) {
    char key = UpCaseChar(char(DoorReadKey()));
    for (const MenuChoice& choice : kMenuChoices) {
      // The reference points into the constant table, so it stays valid after the return.
      if (choice.key == key) return choice;
    }
  }
}

}  // namespace

void MainMenu() {
  for (;;) {
    DrawMainMenu();
    const MenuChoice& choice = ReadMenuChoice();
    DoorWriteLine("");
    if (choice.enter) choice.enter();
    if (choice.key == 'T') doorState.visitEnding = VisitEnding::BackToTown;
    // Tested after the area returns, so a caller who died there gets no further choice;
    // visitEnding is not touched here in that case.
    if (choice.key == 'T' || playerRecord.dead == kDead) return;
  }
}
