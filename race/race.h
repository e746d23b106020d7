#pragma once
#include <cstdint>
#include <string>

// The race track: the visit, the bet, the race and the payout.

extern int16_t horseCount;  // values a draw can take; set to 10 by the main program

struct Bettor {
  std::string bettorName;
  int32_t bet = 0;
  int16_t lane = 0;
};

void ShowNoRaceNotice();
void RunTrackVisit();
void DrawTrack();
void AskBet();
void PickLuckyNumber();
void ResetHorses();
void RunRace();
void PayOut();
void RaceReset();
