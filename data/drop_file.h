#pragma once
#include <cstdint>
#include <string>

// The host's drop file INFO.<node>: 14 lines describing the caller and the line.
struct DropInfo {
  uint16_t recordNumber = 0;
  uint8_t displayMode = 0;
  bool ripEnabled = false;
  bool fairyEnabled = false;
  int16_t minutesLeft = 0;
  std::string passText;
  std::string firstName;
  std::string lastName;
  uint8_t commPort = 0;
  int32_t baudRate = 0;
  int32_t passNumber = 0;
  bool useFossil = false;
  std::string hostStatusLine;
  bool cleanMode = false;
};

extern DropInfo dropInfo;

void ReadDropFile();
void WriteDropFile(const DropInfo& info, int16_t minutesLeft);
void SelectTextMode();
void DropInfoReset();
