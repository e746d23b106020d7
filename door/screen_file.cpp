#include <cstdint>
#include <string>

#include "common/file_exists.h"
#include "door/door.h"
#include "platform/host/dos_files.h"
#include "platform/host/program.h"
#include "platform/pc/video.h"
#include "transport/port.h"

namespace {

// Indexed by display mode.
constexpr const char* kScreenFileExtensions[] = {"", ".ASC", ".ANS", ".ANS"};
constexpr char kPagePrompt[] = "[C]ontinue, <S>top, <N>on-Stop ? ";
constexpr int kPromptErase = 34;
constexpr uint8_t kCtrlC = 3, kCtrlK = 11, kCtrlS = 19;
// DOS's end-of-file byte: what follows it (the SAUCE record and comments of ANSI art) is
// no part of the screen.
constexpr uint8_t kEndOfFileMark = 0x1A;

// Finds the file to show; nonStop is set for an ANSI file found by the extension search.
bool ChooseFile(const std::string& name, std::string& path, bool& nonStop) {
  if (name.find('.') != std::string::npos) {
    path = name;
    return true;
  }
  int mode = doorState.displayMode > 3 ? 3 : doorState.displayMode;
  for (int m = mode; m >= 0; --m) {
    std::string candidate = name + kScreenFileExtensions[m];
    if (FileExists(candidate)) {
      path = candidate;
      nonStop = m >= 2;
      return true;
    }
  }
  return false;
}

}  // namespace

void DoorShowFile(const std::string& name) {
  DoorState& d = doorState;
  bool paging = d.pagingEnabled;
  d.pagingEnabled = false;

  bool nonStop = false;
  bool stop = false;
  int lines = 1;
  uint8_t ch = 0;
  uint8_t key = ' ';

  std::string path;
  DosFile file;
  if (!ChooseFile(name, path, nonStop) || DosOpen(path, DosOpenMode::SharedRead, file) != 0) {
    DoorWriteLine("File " + name + " missing - please inform sysop");
    d.pagingEnabled = paging;
    return;
  }

  for (;;) {
    if (ch == '\n') {
      ++lines;
      if (lines == 24 && !nonStop) {
        lines = 1;
        DoorWrite(kPagePrompt);
        DoorReadKey(ch);
        DoorWrite(std::string(kPromptErase, '\b'));
        VideoClearEol();
        if (ch == 'S' || ch == 's') stop = true;
        if (ch == 'N' || ch == 'n') nonStop = true;
      }
    }
    int error = DosReadByte(file, ch);
    if (error != 0) {
      DosClose(file);
      ProgramFail(error);
    }
    if (file.atEof || ch == kEndOfFileMark) break;  // the read found the end
    if (DoorKeyWaiting()) DoorReadKey(key);
    if (key == kCtrlS) DoorReadKey(key);
    if (key == kCtrlK || key == kCtrlC) {
      DosClose(file);
      if (d.port != nullptr) PortFlushOutput(d.port);
      DoorWriteLine("");
      d.pagingEnabled = paging;
      return;
    }
    if (stop) break;
    PutChar(ch);  // sent unchanged: a back-quote in a file is no colour code
  }

  DosClose(file);
  d.pagingEnabled = paging;
  DoorSetColors(uint8_t(d.curForeground), uint8_t(d.curBackground));
}
