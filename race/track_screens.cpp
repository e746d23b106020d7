/*
 * Draws the race track and leads the caller through a visit to it. RunTrackVisit picks one lucky
 * number for the whole visit, then repeats a round of resetting the horses, drawing the lanes,
 * asking for the bet and racing. AskBet leaves the bet and lane in the shared bettor, where
 * RunRace and PayOut read them; the gold itself changes only in those two. A bet of 0 or an empty
 * purse ends the visit.
 */
#include <string>

#include "common/text.h"
#include "data/player_record.h"
#include "door/door.h"
#include "race/race.h"

namespace {

constexpr int kBettorNumber = 1;
constexpr std::size_t kBettorNameLength = 20;
// With eight lanes the last rule is on row 17 and the race messages use row 18, so both prompts
// stay below them.
constexpr uint8_t kBettorRow = 19;
constexpr uint8_t kQuestionRow = 20;

// Blanks width columns of a row, then ends the line.
void BlankRow(uint8_t row, int width) {
  DoorGotoXY(1, row);
  for (int i = 0; i < width; ++i) DoorWrite(" ");
  DoorWriteLine("");
}

}  // namespace

void ShowNoRaceNotice() {
  const bool hasHorse = playerRecord.hasHorse == 1;
  const bool hasGold = playerRecord.gold > 0;
  DoorWriteLine(" ");
  DoorWriteLine(" ");
  DoorWriteLine(" `2As near the Race Track, a very `0Tall Man `2appears out of thin air.");
  if (!hasHorse) {
    DoorWriteLine("`0\"I'm sorry, but you MUST a have horse to race your horse at the track.");
    DoorWrite("If you would like you may buy a horse at the Stables from me.");
    // The quote closes here only if no gold sentence follows to continue the speech.
    if (hasGold) DoorWrite("\"");
    DoorWriteLine("");
  }
  if (!hasGold) {
    // With no horse either, both sentences read as one speech.
    if (hasHorse) DoorWrite("`0\"");
    DoorWriteLine("I'm sorry, but you MUST a have gold to place a bet on your horse.\"");
  }
  DoorWriteLine("`2says the `0Tall Man`2.");
  DoorWriteLine("");
  DoorPressAnyKey();
}

void RunTrackVisit() {
  PickLuckyNumber();
  bettor.bettorName = LeftOf(PlayerName(playerRecord), kBettorNameLength);
  do {
    DoorClearScreen();
    // After a race the horses stand at the finish column, so the next race needs them back at the
    // start.
    ResetHorses();
    bettor.bet = 0;
    bettor.lane = 0;
    DrawTrack();
    AskBet();
    if (bettor.bet != 0) RunRace();  // which places the bet and pays the race out
  } while (playerRecord.gold > 0 && bettor.bet != 0);
}

void DrawTrack() {
  const int lanes = TrackLaneCount();
  for (int i = 0; i <= lanes; ++i) {
    DoorWrite("`$");
    // The rules take the odd rows and lane j takes row 2 * j, the row DrawAndMove also uses; 8
    // lanes give rules on rows 1 to 17.
    DoorGotoXY(1, uint8_t(2 * i + 1));
    for (int k = 0; k < 80; ++k) DoorWrite("=");
  }
  for (int j = 1; j <= lanes; ++j) {
    const std::string number = IntToStr(j);
    const uint8_t row = uint8_t(2 * j);
    DoorWrite("`" + number);
    for (int k = 1; k <= 7; ++k) {
      DoorGotoXY(uint8_t(10 * k), row);
      DoorWrite(number);
    }
    DoorGotoXY(79, row);
    DoorWrite(number);
    DoorGotoXY(1, row);
    DoorWrite(std::string(1, char(kHorseChar)));
  }
}

void AskBet() {
  DoorGotoXY(1, kBettorRow);
  DoorWrite("Player " + IntToStr(kBettorNumber) + ", " + bettor.bettorName);
  // Accepts 0 up to the gold held, so the caller must come here with gold of at least 0.
  do {
    DoorGotoXY(1, kQuestionRow);
    DoorWrite("You have $" + IntToStr(playerRecord.gold) +
              ", How Much Do You Wish To Bet (min=$1, $0=Quits): ");
    DoorReadLong(bettor.bet);
    BlankRow(kQuestionRow, 80);
  } while (bettor.bet < 0 || bettor.bet > playerRecord.gold);
  if (bettor.bet != 0) {
    const int lanes = TrackLaneCount();
    do {
      DoorGotoXY(1, kQuestionRow);
      DoorWrite("Place Your Horse In Which Lane? (1-" + IntToStr(lanes) + "): ");
      DoorReadInt(bettor.lane);
      BlankRow(kQuestionRow, 80);
    } while (bettor.lane < 1 || bettor.lane > lanes);
    BlankRow(kBettorRow, 50);
  }
  BlankRow(kBettorRow, 20);
}
