#include "data/config.h"

#include <string>

#include "common/file_exists.h"
#include "data/decimal_text.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/host/dos_files.h"
#include "platform/host/program.h"
#include "platform/pc/machine.h"
#include "platform/pc/speaker.h"
#include "platform/pc/video.h"

ModuleConfig moduleConfig;
bool configMissing = false;

namespace {

constexpr char kAlarmLogName[] = "lognow.txt";
constexpr char kSignature[] = "    -- The KragRace developers";

constexpr uint8_t kCtrlZ = 0x1A;  // a DOS text file may end with it

// The configuration file read a byte at a time, with one byte of look-ahead. The first
// failure ends the reading: from then on the file reads as ended.
struct ConfigReader {
  DosFile file;
  bool haveByte = false;
  uint8_t byte = 0;
  bool atEnd = false;
  int error = 0;
};

void ReaderFail(ConfigReader& reader, int error) {
  if (reader.error == 0) reader.error = error;
  reader.atEnd = true;
  reader.haveByte = false;
}

// The next byte without taking it; false at the end of the file.
bool PeekByte(ConfigReader& reader, uint8_t& byte) {
  if (!reader.haveByte && !reader.atEnd) {
    uint8_t next = 0;
    int error = DosReadByte(reader.file, next);
    if (error != 0) {
      ReaderFail(reader, error);
    } else if (reader.file.atEof || next == kCtrlZ) {
      reader.atEnd = true;
    } else {
      reader.byte = next;
      reader.haveByte = true;
    }
  }
  byte = reader.byte;
  return reader.haveByte;
}

bool TakeByte(ConfigReader& reader, uint8_t& byte) {
  if (!PeekByte(reader, byte)) return false;
  reader.haveByte = false;
  return true;
}

bool IsBlank(uint8_t b) {
  return b == ' ' || b == '\t' || b == '\r' || b == '\n';
}

// The next word as a number: blanks and empty lines before it are skipped, the word ends
// at a blank or a line end. A file that ends first gives 0; a word that is not a decimal
// integer is an invalid numeric format.
int32_t ReadNumber(ConfigReader& reader) {
  uint8_t b = 0;
  while (PeekByte(reader, b) && IsBlank(b)) TakeByte(reader, b);
  std::string word;
  while (PeekByte(reader, b) && !IsBlank(b)) {
    TakeByte(reader, b);
    word += char(b);
  }
  if (word.empty()) return 0;
  int32_t value = 0;
  if (!ParseDecimal(word, value)) ReaderFail(reader, kDosInvalidNumber);
  return value;
}

// The rest of the current line, its line end included.
void SkipLine(ConfigReader& reader) {
  uint8_t b = 0;
  while (TakeByte(reader, b) && b != '\n') {
  }
}

// Local-only output goes straight to the local screen, so the caller never sees it.
void LocalLine(const std::string& text) {
  for (char c : text) VideoWriteChar(uint8_t(c));
  VideoWriteChar('\r');
  VideoWriteChar('\n');
}

void AppendAlarmLog() {
  DosFile log;
  int error = DosOpenAppend(doorState.hostDir + kAlarmLogName, log);
  if (error != 0) ProgramFail(error);
  const std::string lines[] = {
      "Gorvald Tusk's Dust Mile Error. Please Tell Sysop run Config.Exe",
      "for Gorvald Tusk's Dust Mile Version " + doorState.moduleVersion + ".",
      "Thank You,",
      kSignature,
  };
  // The four lines in one write: the log gets all of them or none, next to other nodes' notes.
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  error = DosWriteText(log, text);
  if (error != 0) {
    DosClose(log);
    ProgramFail(error);
  }
  error = DosClose(log);
  if (error != 0) ProgramFail(error);
}

// No configuration: tell the sysop and the caller, sound the alarm for about half a
// minute, and leave a note in the host's alarm log.
void SoundConfigAlarm() {
  SpeakerTone(1000);
  DelayMs(1500);
  const char* sysopLines[] = {
      "TO SYSOP: You Must Run Config.Exe",
      "to setup Gorvald Tusk's Dust Mile. ",
      "You must have did one of two things.",
      "  1) You did NOT run Config.Exe, yet... or",
      "  2) You DID erase KragRace.Cfg. Either way",
      "You MUST run Config.Exe, before anyone can play",
      "",
      "Thank You,",
      kSignature,
  };
  for (const char* line : sysopLines) LocalLine(line);
  DoorWriteLine("Tell the Sysop to Run Config.exe for Gorvald Tusk's Dust Mile");
  DoorWriteLine("Please Wait...  Sounding Alarm For Sysop To Come the Computer");
  for (int i = 0; i < 25; ++i) {
    DoorWrite("*");
    SpeakerTone(4000);
    DelayMs(500);
    SpeakerTone(300);
    DelayMs(600);
  }
  SpeakerOff();
  DoorWriteLine("You may not play this IGM until sysop has ran Config.exe for it,");
  DoorWriteLine("but Please leave the Sysop a Note about to run Config.exe for");
  DoorWriteLine("Gorvald Tusk's Dust Mile Version " + doorState.moduleVersion + ". ");
  DoorWriteLine("Thank You,");
  DoorWriteLine(kSignature);
  configMissing = true;
  AppendAlarmLog();
}

}  // namespace

int ReadConfigFile(const std::string& path, ConfigFileValues& values) {
  ConfigReader reader;
  int error = DosOpen(path, DosOpenMode::Read, reader.file);
  if (error != 0) return error;
  values.config.laneCount = uint8_t(ReadNumber(reader));
  SkipLine(reader);
  values.config.napLimit = uint8_t(ReadNumber(reader));
  SkipLine(reader);
  values.unusedNumber = ReadNumber(reader);
  SkipLine(reader);
  uint8_t salesLetter = kCtrlZ;
  TakeByte(reader, salesLetter);
  values.config.horseSalesEnabled = salesLetter == 'E' || salesLetter == 'e';
  error = DosClose(reader.file);
  return reader.error != 0 ? reader.error : error;
}

void ReadModuleConfig() {
  configMissing = false;
  std::string path = doorState.moduleDir + kModuleConfigName;
  if (FileExists(path)) {
    ConfigFileValues values;
    int error = ReadConfigFile(path, values);
    if (error != 0) ProgramFail(error);
    moduleConfig = values.config;
  } else {
    // The refusal is an orderly end; the sysop still learns where the file belongs.
    ProgramTellSysop("kragrace: no configuration file " + path +
                     ", so the caller played nothing; write it there (four lines: lanes, nap "
                     "limit, a number, E to sell horses)");
    SoundConfigAlarm();
  }
}

void ModuleConfigReset() {
  moduleConfig = ModuleConfig{};
  configMissing = false;
}
