#pragma once
#include <cstdint>
#include <string>

// What the host's drop file INFO.<node> says about the caller and the line, one field a
// line. The door layer starts the line and the time limit from it and shows the names and
// the speed; the data layer reads and writes the file (data/drop_file.h).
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
