#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/text.h"
#include "door/door.h"
#include "door/local_pace.h"
#include "platform/host/clock.h"
#include "platform/host/console.h"
#include "platform/host/program.h"
#include "platform/pc/com_wiring.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "transport/fossil_driver.h"
#include "transport/port.h"
#include "transport/timers.h"
#include "transport/uart_driver.h"

namespace {

constexpr int16_t kLongestMinutes = 1440;
constexpr int32_t kInactivitySeconds = 180;
constexpr uint16_t kInputBufferSize = 2048;
constexpr uint16_t kOutputBufferSize = 2078;
constexpr uint8_t kHighestComPort = 8;
constexpr int kLocalVisitNoteMs = 1000;  // the local-visit line stands under the banner
// How long the shutdown keeps a screen the sysop has not seen yet in view: as long as a
// fatal start-up message stays.
constexpr uint32_t kUnseenScreenMs = 1500;

// Box drawing characters of code page 437.
constexpr char kTopLeft = char(0xDA), kTopRight = char(0xBF);
constexpr char kBottomLeft = char(0xC0), kBottomRight = char(0xD9);
constexpr char kHorizontal = char(0xC4), kVertical = char(0xB3);
constexpr int kBannerColumn = 22;

// The lines between the bars, each 33 characters.
constexpr const char* kBannerLines[] = {
    "         Compiled using          ",
    "   KragRace Door Layer Routines  ",
    "          Version 1.00           ",
    "   (C) 2026 KragRace developers  ",
};
constexpr const char kOs2Line[] = "  Running in an OS/2 Dos Window  ";
constexpr const char kDesqviewLine[] = "   Using Time Slicing Routines   ";
constexpr const char kWindowsLine[] = "      Running under Windows      ";

std::string BarLine(const char* text) {
  return kVertical + std::string(text) + kVertical;
}

std::string EdgeLine(char left, char right) {
  return left + std::string(33, kHorizontal) + right;
}

// The directory part of a path, up to and including its last separator.
std::string DirectoryOf(const std::string& path) {
  std::size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

constexpr char kUsage[] = "usage: kragrace <node> <hostdir>";

// A folder as the sysop can find it: a relative one is shown from the current folder.
std::string FolderForSysop(std::string folder) {
  if (!folder.empty() && folder[0] == '/') return folder;
  if (folder == ".") folder.clear();
  while (folder.rfind("./", 0) == 0) folder.erase(0, 2);
  char buffer[4096];
  std::string current = getcwd(buffer, sizeof buffer) != nullptr ? buffer : ".";
  if (current.back() != '/') current += '/';
  return current + folder;
}

// The module cannot serve the caller: the program ends with code, and the sysop is told
// what to fix.
[[noreturn]] void EndTellingSysop(int code, const std::string& line) {
  ProgramTellSysop("kragrace: " + line);
  ProgramExit(code);
}

// Multitasker services by their published interrupt numbers.
void ReleaseTimeSlice() {
  Registers r;
  r.ax = 0x1680;
  Intr(0x2F, r);
}

void DosIdle() {
  Registers r;
  Intr(0x28, r);
}

void DesqviewApiCall(uint16_t call) {
  Registers r;
  r.ax = 0x101A;
  Intr(0x15, r);
  r.ax = call;
  Intr(0x15, r);
  r.ax = 0x1025;
  Intr(0x15, r);
}

void DesqviewPause() {
  DesqviewApiCall(0x1000);
}
void Os2Release() {
  ReleaseTimeSlice();
  DosIdle();
}

using SliceRoutine = void (*)();
// Indexed by MultitaskerKind: None, DESQview, Windows, OS2, WindowsNT, Dos5.
constexpr SliceRoutine kGiveUpSlice[] = {DosIdle,    DesqviewPause,    ReleaseTimeSlice,
                                         Os2Release, ReleaseTimeSlice, ReleaseTimeSlice};

VideoAdapter DetectVideoAdapter() {
  Registers r;
  r.ax = 0x1200;
  r.bx = 0x0010;
  Intr(0x10, r);
  if (r.bl() != 0x10) return r.bh() == 0 ? VideoAdapter::EgaColour : VideoAdapter::EgaMono;
  Registers equipment;
  Intr(0x11, equipment);
  return ((equipment.ax >> 4) & 3) == 3 ? VideoAdapter::Mono : VideoAdapter::Cga;
}

uint8_t CharacterHeight(VideoAdapter adapter) {
  if (adapter == VideoAdapter::Cga) return 8;
  if (adapter == VideoAdapter::Mono) return 14;
  Registers r;
  r.ax = 0x1130;
  r.bx = 0;
  Intr(0x10, r);
  return uint8_t(r.cx);
}

// Opens the caller's port; the program ends when it cannot be opened.
void OpenCallerPort() {
  DoorState& d = doorState;
  // The UART's state as the host left it, taken before the port is opened.
  ComPort probe;
  probe.comIndex = d.comIndex;
  PortSaveUart(&probe, d.snapshot);
  PortOpenKeep(d.port, d.comIndex, kInputBufferSize, kOutputBufferSize);
  if (PortResult != kPortOk) {
    const uint16_t result = PortResult;
    LocalWriteLine("");
    LocalWriteLine("Async Structure was NOT initialized properly!");
    EndTellingSysop(kExitComPortUnusable,
                    "the drop file " + FolderForSysop(d.dropFilePath) + " names COM" +
                        std::to_string(d.comIndex + 1) + ", but " +
                        ComPortTrouble(d.comIndex, d.commMethod == CommMethod::Fossil, result));
  }
  // Leaving the module must never hang the caller up.
  if (PortHasOption(d.port, kOptDropDtrOnClose)) PortClearOption(d.port, kOptDropDtrOnClose);
  int32_t baud = 0;
  uint8_t parity = 0, dataBits = 0, stopBits = 0;
  PortGetLine(d.port, baud, parity, dataBits, stopBits, true);
}

// Connects the caller's line now that the drop file names its COM port. A visit at the
// console while ports are wired is told to the sysop, who may have expected a caller; the
// line for the local screen is returned (empty when there is nothing to tell).
std::string ConnectCallerLine() {
  const DoorState& d = doorState;
  const uint8_t commPort = dropInfo.commPort;
  if (commPort > kHighestComPort) return "";  // the program ends at the port step
  const std::vector<std::string> unconnected = ConnectComPort(commPort);
  if (commPort != 0 || unconnected.empty()) return "";
  std::string settings, names;
  for (const std::string& setting : unconnected) {
    const std::string separator = settings.empty() ? "" : ", ";
    settings += separator + setting;
    names += separator + setting.substr(0, setting.find('='));
  }
  const bool one = unconnected.size() == 1;
  ProgramTellSysop("kragrace: the drop file " + FolderForSysop(d.dropFilePath) +
                   " asks for a local visit at the console (COM port 0 on line 9), so " + settings +
                   (one ? " is" : " are") + " not connected");
  return "The drop file asks for a local visit (COM port 0): " + names + (one ? " is" : " are") +
         " not used.";
}

}  // namespace

std::string AddBackslash(const std::string& path) {
  if (path.empty()) return path;
  char last = path.back();
  if (last == '/' || last == '\\' || last == ':') return path;
  return path + '/';
}

void DoorInit() {
  DoorState& d = doorState;
  d.moduleDir = DirectoryOf(ProgramPath());
  if (ParamCount() < 2) UsageError();

  d.nodeText = ParamStr(1);
  int32_t nodeValue = 0;
  if (!ParseLong(d.nodeText, nodeValue))
    EndTellingSysop(kExitNodeNotANumber,
                    "the node \"" + d.nodeText + "\" is not a number; " + kUsage);
  d.node = uint8_t(nodeValue);

  d.hostDir = AddBackslash(ParamStr(2));
  d.playerFilePath = d.hostDir + "PLAYER.DAT";
  d.dropFilePath = d.hostDir + "INFO." + d.nodeText;

  DetectMultitasker();
  d.hostFiles.selectTextMode();
  TimerStartSeconds(d.inactivityTimer, kInactivitySeconds);

  VideoSetWindow(1, 1, kScreenColumns, kScreenRows);
  VideoClearWindow();
  VideoSetWindow(1, 1, kScreenColumns, kScreenRows - 1);

  RegisterExitHandler(DoorExitHandler);

  VideoSetForeground(7);
  VideoSetBackground(0);
  d.curForeground = 7;
  d.curBackground = 0;

  d.hostFiles.readDropFile();
  d.dropFileRead = true;
  const std::string localVisitNote = ConnectCallerLine();

  d.commMethod = dropInfo.useFossil ? CommMethod::Fossil : CommMethod::Uart;

  // A negative count of minutes gives the longest limit as well.
  int16_t minutes = dropInfo.minutesLeft;
  if (minutes < 0 || minutes > kLongestMinutes) minutes = kLongestMinutes;
  int32_t seconds = int32_t(minutes) * 60;
  TimerStartSeconds(d.timeLimitTimer, seconds);
  TimerStartSeconds(d.timeLeftTimer, seconds);

  d.displayMode = dropInfo.displayMode;
  if (d.displayMode == 1) d.colourEnabled = false;

  if (d.commMethod == CommMethod::Uart) {
    SelectUartDriver();
    d.commName = "UART";
  } else {
    SelectFossilDriver();
    d.commName = "Fossil";
  }

  if (dropInfo.commPort == 0) {
    d.localOnly = true;
  } else if (dropInfo.commPort <= kHighestComPort) {
    d.comIndex = uint8_t(dropInfo.commPort - 1);
  } else {
    EndTellingSysop(kExitComPortOutOfRange,
                    "the drop file " + FolderForSysop(d.dropFilePath) + " names COM port " +
                        std::to_string(dropInfo.commPort) +
                        " on line 9; it must be 0 (a visit at the console) or 1 to 8");
  }

  if (!d.localOnly) OpenCallerPort();
  if (d.localOnly) {
    d.displayMode = 3;
    LocalPaceStart();
  }
  MachineSetSupervisor(DoorSupervise);

  d.curForeground = 7;
  d.curBackground = 0;
  DoorSetColor(7);
  DoorSetBackground(0);
  ShowBanner();
  if (!localVisitNote.empty()) {
    LocalWriteLine(localVisitNote);
    DelayMs(kLocalVisitNoteMs);
  }
  if (d.node == 0) d.node = 1;
  TimerStartSeconds(d.inactivityTimer, kInactivitySeconds);
  d.timeShowCountdown = 10;
}

namespace {

// normalEnd: the visit ended by the game's own path, not by an abort, F10, SIGTERM or a
// fatal error; only then may the last screen hold the program up for a moment.
void Shutdown(bool normalEnd) {
  MachineSetSupervisor(nullptr);  // the visit is ending; its own waits start no other end
  DoorState& d = doorState;
  int32_t s = TimerSecondsLeft(d.timeLeftTimer);
  int16_t minutesLeft = s > 0 ? int16_t(s / 60) : 0;
  if (*d.hostFiles.playerRecordLoaded) d.hostFiles.savePlayerRecord();
  // Only a drop file that was read is written back: never one of empty values.
  if (d.dropFileRead) {
    dropInfo.displayMode = d.displayMode;
    dropInfo.minutesLeft = minutesLeft;
    d.hostFiles.writeDropFile(dropInfo, minutesLeft);
  }
  // Text the sysop's terminal has not shown yet (the last lines of a visit that ends
  // straight after them) is drawn, and at the normal end given a moment in view before the
  // screen goes.
  if (ConsoleDrawUnseenText() && normalEnd) DelayMs(kUnseenScreenMs);
  LocalWriteLine("De-initializing Async Handler!");
  if (d.port != nullptr) {
    // The caller's last words leave before the rest is discarded.
    WaitOutputSent();
    PortFlushOutput(d.port);
    PortRestoreUart(d.port, d.snapshot);
    PortClose(d.port);
  }
  RestoreCursorShape();
  RemoveExitHandler(DoorExitHandler);
  VideoSetForeground(7);
  VideoClearWindow();
}

}  // namespace

void DoorShutdown() {
  Shutdown(true);
}

void DoorExitHandler() {
  RemoveExitHandler(DoorExitHandler);
  Shutdown(false);
}

void UsageError() {
  VideoClearWindow();
  LocalWriteLine("**** One or more of the required param strings are missing!!!! ****");
  LocalWriteLine("Make sure the following lines are in your 3RDPARTY.DAT file.");
  LocalWriteLine("Proper usage for this file is :");
  LocalWriteLine(doorState.moduleTitle + " * C:\\KRAGs\\Directory");
  LocalWriteLine("");
  DelayMs(1500);
  EndTellingSysop(kExitUsage,
                  std::string(kUsage) +
                      " (the host game's module line in 3RDPARTY.DAT must pass both, as "
                      "in \"kragrace * /srv/krag/\")");
}

// Reading the drop file and writing it back both end here; a drop file already read tells
// that the write failed.
void DropFileMissing() {
  const DoorState& d = doorState;
  LocalWriteLine("The INFO.* file was ** NOT ** found!!!");
  DelayMs(1500);
  const std::string name = "INFO." + d.nodeText;
  if (d.dropFileRead) {
    EndTellingSysop(kExitDropFileUnwritable, "cannot write the drop file " + name + " back into " +
                                                 FolderForSysop("") +
                                                 " (the current folder), where the host game "
                                                 "reads the caller's time left");
  }
  EndTellingSysop(kExitDropFileUnreadable,
                  "cannot read the drop file " + name + " in " + FolderForSysop(d.hostDir) +
                      " (the host game writes it there before it starts the module for node " +
                      d.nodeText + ")");
}

void ShowBanner() {
  DoorState& d = doorState;
  DoorClearScreen();
  DoorSetColors(0, 4);
  DoorWriteLine("");
  uint8_t row = 1;
  auto boxLine = [&row](const std::string& line) {
    DoorGotoXY(kBannerColumn, row);
    DoorWriteLine(line);
    ++row;
  };
  boxLine(EdgeLine(kTopLeft, kTopRight));
  for (const char* line : kBannerLines) boxLine(BarLine(line));
  if (d.os2Found) boxLine(BarLine(kOs2Line));
  if (d.desqviewFound) boxLine(BarLine(kDesqviewLine));
  if (d.windowsFound) boxLine(BarLine(kWindowsLine));
  DoorSetColors(0, 4);
  boxLine(EdgeLine(kBottomLeft, kBottomRight));
  DoorWriteLine("");
  DoorSetColors(15, 0);
  DelayMs(500);
}

void DetectMultitasker() {
  DoorState& d = doorState;
  d.os2Found = d.windowsFound = d.desqviewFound = false;
  d.multitasker = MultitaskerKind::None;

  Registers version;
  version.ax = 0x3000;
  Intr(0x21, version);
  uint8_t major = version.al();
  d.os2Found = major == 10 || major == 20;

  if (!d.os2Found) {
    Registers dv;
    dv.ax = 0x2B01;
    dv.cx = 0x4445;  // "DE"
    dv.dx = 0x5351;  // "SQ"
    Intr(0x21, dv);
    d.desqviewFound = dv.al() != 0xFF;
  }
  if (!d.os2Found && !d.desqviewFound) {
    Registers win;
    win.ax = 0x1600;
    Intr(0x2F, win);
    uint8_t al = win.al();
    d.windowsFound = al != 0x00 && al != 0x01 && al != 0x80 && al != 0xFF;
  }
  bool windowsNt = false;
  uint8_t trueMajor = 0;
  if (!d.os2Found && !d.desqviewFound && !d.windowsFound && major >= 5 && major <= 9) {
    Registers truth;
    truth.ax = 0x3306;
    Intr(0x21, truth);
    windowsNt = truth.bx == 0x3205;  // version 5.50
    trueMajor = truth.bl();
  }

  if (d.desqviewFound) {
    d.multitasker = MultitaskerKind::DESQview;
  } else if (d.windowsFound) {
    d.multitasker = MultitaskerKind::Windows;
  } else if (d.os2Found) {
    d.multitasker = MultitaskerKind::OS2;
  } else if (windowsNt) {
    d.multitasker = MultitaskerKind::WindowsNT;
  } else if (trueMajor >= 5) {
    d.multitasker = MultitaskerKind::Dos5;
  }
}

void GiveUpTimeSlice() {
  kGiveUpSlice[int(doorState.multitasker)]();
}

void RestoreCursorShape() {
  uint8_t height = CharacterHeight(DetectVideoAdapter());
  Registers r;
  r.ax = 0x0100;
  r.cx = uint16_t(((height - 2) & 0xFF) << 8 | ((height - 1) & 0xFF));
  Intr(0x10, r);
}
