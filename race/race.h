#pragma once
#include <cstdint>
#include <string>

// The race track: the visit, the bet, the race and the payout.

extern int16_t horseCount;  // values a draw can take; set to 10 by the main program

constexpr int kMaxLanes = 8;  // rows 2..16 of the track screen hold 8 lanes
constexpr int16_t kStartColumn = 1;
constexpr int16_t kFinishColumn = 79;
constexpr uint8_t kHorseChar = 0xE3;  // CP437 227, drawn in its lane's colour
constexpr int kTallyDraws = 250;
constexpr int kMaxDrawsPerStep = 5;
constexpr int16_t kReseedEvery = 17;  // the generator is reseeded at every 17th lane step
constexpr uint32_t kResultPauseMs = 3000;

struct Bettor {
  std::string bettorName;
  int32_t bet = 0;
  int16_t lane = 0;
  int32_t staked = 0;  // the bet, taken from the caller's gold while the race runs
};

// One race's state; lanes and winners are numbered from 1.
struct RaceState {
  int16_t luckyNumber = 0;
  int16_t horseColumn[kMaxLanes + 1] = {};
  int16_t winners[kMaxLanes + 1] = {};
  int16_t winnerCount = 0;
  int16_t stepCounter = 0;
  int16_t lastDraw = -11;
};

extern Bettor bettor;
extern RaceState raceState;

// laneCount of the configuration, held to the 1..8 lanes the track screen can show.
int TrackLaneCount();

// 1.5 x bet taken to the nearest integer, halves away from zero (3 gives 5).
int64_t TieBonus(int32_t bet);

void ShowNoRaceNotice();
void RunTrackVisit();
void DrawTrack();
void AskBet();
void PickLuckyNumber();
void ResetHorses();
void RunRace();  // places the bet as it starts and calls PayOut as it shows the result
void PayOut();
void RaceReset();
