#include <cstdint>
#include <string>

#include "door/door.h"
#include "platform/host/calendar.h"
#include "platform/host/cp437.h"
#include "platform/host/dos_files.h"
#include "platform/host/program.h"
#include "platform/host/signals.h"
#include "platform/pc/machine.h"

namespace {

constexpr char kLogName[] = "kragrace.log";

// Indexed by VisitEnding.
constexpr const char* kEndingWords[] = {
    "ended",                    // Unknown
    "back to town",             // BackToTown
    "dropped carrier",          // CarrierLost
    "time limit",               // TimeLimit
    "keyboard time-out",        // KeyboardTimeout
    "sysop F10",                // SysopKickOff
    "killed by the Tall Man",   // KilledByTallMan
    "dead tired in the stall",  // DeadTired
    "no kragrace.cfg",          // NoConfiguration
    "line error",               // LineError
};

// Indexed by AbortReason: TimeLimit, CarrierLost, KeyboardTimeout.
constexpr VisitEnding kAbortEndings[] = {VisitEnding::TimeLimit, VisitEnding::CarrierLost,
                                         VisitEnding::KeyboardTimeout};

// A field of the line: CP437 text as UTF-8, with tabs, line ends and other controls shown
// as '?', so that every line stays one line of four fields.
std::string Field(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto byte = uint8_t(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += '?';
    } else if (byte < 0x80) {
      out += c;
    } else {
      char bytes[4];
      out.append(bytes, std::size_t(Cp437GlyphToUtf8(byte, bytes)));
    }
  }
  return out.empty() ? "-" : out;
}

std::string CallerName() {
  if (!doorState.dropFileRead) return "";
  if (dropInfo.lastName.empty()) return dropInfo.firstName;
  return dropInfo.firstName + " " + dropInfo.lastName;
}

std::string EndingText() {
  const int code = ProgramEndingCode();
  if (code != 0) return "error " + std::to_string(code);
  const VisitEnding ending = doorState.visitEnding;
  // SIGTERM ends a visit through the sysop's F10, or the wait for a caller before it.
  if ((ending == VisitEnding::SysopKickOff || ending == VisitEnding::Unknown) &&
      SignalTerminateRequested())
    return "terminated (SIGTERM)";
  // SIGHUP while the module waits for its caller ends it before any line was up.
  if (ending == VisitEnding::Unknown && MachineHangUpSeen()) return "hung up (SIGHUP)";
  return kEndingWords[int(ending)];
}

}  // namespace

VisitEnding VisitEndingFor(AbortReason reason) {
  return kAbortEndings[int(reason)];
}

void WriteVisitLog() {
  const DoorState& d = doorState;
  if (d.moduleDir.empty()) return;
  const std::string line = CalendarStamp() + "\tnode " + Field(d.nodeText) + "\t" +
                           Field(CallerName()) + "\t" + EndingText() + "\n";
  // Opened anew for each line, so a log renamed away by a rotation is simply made again.
  const std::string path = d.moduleDir + kLogName;
  DosFile log;
  int error = DosOpenAppend(path, log);
  if (error == kDosFileNotFound) {
    DosCreateNew(path);
    error = DosOpenAppend(path, log);
  }
  if (error != 0) return;
  // One write at the end of the file: lines of nodes ending at once never mix.
  DosWriteText(log, line);
  DosClose(log);
}
