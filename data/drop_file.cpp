#include "data/drop_file.h"

#include <string>

#include "common/text.h"
#include "data/decimal_text.h"
#include "door/door.h"
#include "platform/host/dos_files.h"
#include "platform/pc/video.h"

namespace {

constexpr int kDropLines = 14;

// Line 3, 4, 12 and 14 hold a word each; only the exact word counts as yes.
struct FlagWords {
  const char* yes;
  const char* no;
};
constexpr FlagWords kRipWords = {"RIP YES", "RIP NO"};
constexpr FlagWords kFairyWords = {"FAIRY YES", "FAIRY NO"};
constexpr FlagWords kFossilWords = {"FOSSIL", "INTERNAL"};
constexpr FlagWords kCleanWords = {"CLEAN MODE ON", "CLEAN MODE OFF"};

// A number line: anything that is not a plain decimal number reads as 0; the field keeps
// the low bits of the value.
int32_t LineNumber(const std::string& line) {
  int32_t value = 0;
  ParseDecimal(line, value);
  return value;
}

bool LineFlag(const std::string& line, const FlagWords& words) {
  return line == words.yes;
}

const char* FlagLine(bool flag, const FlagWords& words) {
  return flag ? words.yes : words.no;
}

DropInfo ConvertLines(const std::string (&line)[kDropLines]) {
  DropInfo info;
  info.recordNumber = uint16_t(LineNumber(line[0]));
  info.displayMode = uint8_t(LineNumber(line[1]));
  info.ripEnabled = LineFlag(line[2], kRipWords);
  info.fairyEnabled = LineFlag(line[3], kFairyWords);
  info.minutesLeft = int16_t(LineNumber(line[4]));
  info.passText = line[5];
  info.firstName = line[6];
  info.lastName = line[7];
  info.commPort = uint8_t(LineNumber(line[8]));
  info.baudRate = LineNumber(line[9]);
  info.passNumber = LineNumber(line[10]);
  info.useFossil = LineFlag(line[11], kFossilWords);
  info.hostStatusLine = line[12];
  info.cleanMode = LineFlag(line[13], kCleanWords);
  return info;
}

}  // namespace

void ReadDropFile() {
  DosFile file;
  if (DosOpen(doorState.dropFilePath, DosOpenMode::Read, file) != 0) DropFileMissing();
  std::string line[kDropLines];
  for (std::string& text : line) {
    if (DosReadLine(file, text, kMaxText) != 0) {
      DosClose(file);
      DropFileMissing();
    }
  }
  if (DosClose(file) != 0) DropFileMissing();
  dropInfo = ConvertLines(line);
  doorState.dropFileRead = true;
}

void WriteDropFile(const DropInfo& info, int16_t minutesLeft) {
  // A drop file that was never read is not written back: the host keeps its own.
  if (!doorState.dropFileRead) return;
  const std::string lines[kDropLines] = {
      IntToStr(info.recordNumber),
      IntToStr(info.displayMode),
      FlagLine(info.ripEnabled, kRipWords),
      FlagLine(info.fairyEnabled, kFairyWords),
      IntToStr(minutesLeft),
      info.passText,
      info.firstName,
      info.lastName,
      IntToStr(info.commPort),
      IntToStr(info.baudRate),
      IntToStr(info.passNumber),
      FlagLine(info.useFossil, kFossilWords),
      info.hostStatusLine,
      FlagLine(info.cleanMode, kCleanWords),
  };
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  // Rewritten in the current directory, where the host game looks for it, in one write: a
  // full disk leaves the file as it was, never part of the new one.
  if (DosRewrite("INFO." + doorState.nodeText, text) != 0) DropFileMissing();
}

// 80-column text in black and white when the screen was in a black-and-white or
// monochrome mode, in colour otherwise.
void SelectTextMode() {
  uint8_t mode = VideoGetMode();
  VideoSetMode(mode == 2 || mode == 7 ? 2 : 3);
}

void DropInfoReset() {
  dropInfo = DropInfo{};
}
