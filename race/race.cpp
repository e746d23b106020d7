#include "race/race.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/amounts.h"
#include "common/random.h"
#include "common/text.h"
#include "data/config.h"
#include "data/player_record.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/pc/machine.h"

int16_t horseCount = 10;
Bettor bettor;
RaceState raceState;

namespace {

std::string HorseText(int lane) {
  return "`" + IntToStr(lane) + char(kHorseChar);
}

// Draws for one lane step: a value equal to the previous lane's is drawn again, up to five
// draws in all; the fifth stands whatever it is.
int16_t DrawForStep() {
  int16_t d = int16_t(Random(uint16_t(horseCount)));
  for (int draws = 1; d == raceState.lastDraw && draws < kMaxDrawsPerStep; ++draws) {
    d = int16_t(Random(uint16_t(horseCount)));
  }
  raceState.lastDraw = d;
  return d;
}

void CountStep() {
  if (++raceState.stepCounter == kReseedEvery) {
    Reseed();
    raceState.stepCounter = 0;
  }
}

// Moves lane j's horse one column when its draw hits the lucky number.
void DrawAndMove(int j) {
  if (DrawForStep() != raceState.luckyNumber) return;
  const uint8_t row = uint8_t(2 * j);
  DoorGotoXY(uint8_t(raceState.horseColumn[j]), row);
  DoorWrite(" ");
  ++raceState.horseColumn[j];
  DoorGotoXY(uint8_t(raceState.horseColumn[j]), row);
  DoorWrite(HorseText(j));
}

bool AnyFinished(int lanes) {
  for (int j = 1; j <= lanes; ++j) {
    if (raceState.horseColumn[j] == kFinishColumn) return true;
  }
  return false;
}

bool AllFinished(int lanes) {
  for (int j = 1; j <= lanes; ++j) {
    if (raceState.horseColumn[j] != kFinishColumn) return false;
  }
  return true;
}

void ShowResult() {
  DoorGotoXY(1, 18);
  if (raceState.winnerCount == 1) {
    DoorWriteLine("The One and Only Winner is Horse in Lane #" + IntToStr(raceState.winners[1]));
    return;
  }
  DoorWriteLine("The Winners are as follows:");
  for (int k = 1; k <= raceState.winnerCount; ++k) {
    DoorWriteLine("    Horse #" + IntToStr(raceState.winners[k]));
  }
}

}  // namespace

int TrackLaneCount() {
  return std::clamp<int>(moduleConfig.laneCount, 1, kMaxLanes);
}

int64_t TieBonus(int32_t bet) {
  const int64_t b = bet;
  return b >= 0 ? (3 * b + 1) / 2 : -((-3 * b + 1) / 2);
}

void PickLuckyNumber() {
  // (count, value) for the values 0 .. horseCount; the last entry takes no part in the sort.
  std::vector<std::pair<int16_t, int16_t>> tally(std::size_t(horseCount) + 1);
  for (int v = 0; v <= horseCount; ++v) tally[v] = {0, int16_t(v)};
  DoorWriteLine(" Working....................... ");
  for (int i = 0; i < kTallyDraws; ++i) {
    Reseed();
    ++tally[Random(uint16_t(horseCount))].first;
  }
  DoorWriteLine("Sorting................. Please Wait..... Thank You....");
  // Bubble passes that never swap equal counts, so ties keep their value order.
  for (int pass = 0; pass < horseCount; ++pass) {
    for (int j = 0; j + 1 < horseCount; ++j) {
      if (tally[j + 1].first < tally[j].first) std::swap(tally[j], tally[j + 1]);
    }
  }
  // The second-highest count: the highest sits in the last sorted entry.
  raceState.luckyNumber = tally[std::size_t(horseCount) - 2].second;
}

void ResetHorses() {
  for (int j = 1; j <= TrackLaneCount(); ++j) raceState.horseColumn[j] = kStartColumn;
}

void RunRace() {
  const int lanes = TrackLaneCount();
  // The bet is placed as the race starts: a visit cut short while the horses run (a dropped
  // line, the time limit, the sysop's kick-off) saves the caller's gold without it. The race
  // is settled as its result is shown, so a visit cut short in the pause after it saves the
  // settled gold.
  bettor.staked = bettor.bet;
  playerRecord.gold = ClampToLong(int64_t(playerRecord.gold) - bettor.staked);
  DoorGotoXY(1, 18);
  DoorWrite("On Your Mark.....");
  DoorGotoXY(1, 18);
  DoorWrite("Get Set .........");
  DoorGotoXY(1, 18);
  DoorWrite("GO!!!!!!!!!!!!!!!");
  Reseed();
  raceState.stepCounter = 0;

  // Until a horse reaches the finish, every lane takes one step per pass.
  do {
    raceState.lastDraw = -11;
    for (int j = 1; j <= lanes; ++j) {
      CountStep();
      DrawAndMove(j);
    }
  } while (!AnyFinished(lanes));

  DoorGotoXY(1, 18);
  DoorWrite(std::string(21, ' '));
  raceState.winnerCount = 0;
  for (int j = 1; j <= lanes; ++j) {
    if (raceState.horseColumn[j] == kFinishColumn)
      raceState.winners[++raceState.winnerCount] = int16_t(j);
  }

  // The rest run on; finished lanes still count their steps but draw nothing.
  do {
    for (int j = 1; j <= lanes; ++j) {
      CountStep();
      if (raceState.horseColumn[j] != kFinishColumn) DrawAndMove(j);
    }
  } while (!AllFinished(lanes));

  ShowResult();
  PayOut();
  DelayMs(kResultPauseMs);
}

// Gives back the bet placed at the start of the race, when one was, and settles it.
void PayOut() {
  bool hit = false;
  int64_t gold = int64_t(playerRecord.gold) + bettor.staked;
  bettor.staked = 0;
  for (int k = 1; k <= raceState.winnerCount; ++k) {
    if (bettor.lane == raceState.winners[k]) {
      hit = true;
      gold += bettor.bet;
    } else if (bettor.lane == raceState.winners[1]) {
      hit = true;
      gold += TieBonus(bettor.bet);
    }
  }
  if (!hit) gold -= bettor.bet;
  playerRecord.gold = ClampToLong(gold);
}

void RaceReset() {
  bettor = Bettor{};
  raceState = RaceState{};
}
