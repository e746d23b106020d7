#pragma once
#include <cstdint>

// The module's own 4-byte record per player in plyrace.dat.
struct RaceRecord {
  uint8_t napsTaken = 0;
  uint8_t graveSearches = 0;
  uint16_t recordNumber = 0;
};

extern RaceRecord raceRecord;

void LoadRaceRecord();
void SaveRaceRecord();
void RaceRecordReset();
