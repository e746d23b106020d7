#pragma once
#include <cstdint>
#include <string>

#include "door/drop_info.h"
#include "transport/port.h"
#include "transport/timers.h"

// The door layer: everything between the game and the caller.

enum class MultitaskerKind { None, DESQview, Windows, OS2, WindowsNT, Dos5 };
enum class CommMethod { Uart, Fossil };
enum class AbortReason { TimeLimit, CarrierLost, KeyboardTimeout };
// How a visit ended, for the visit log; a non-zero exit code is logged instead.
enum class VisitEnding {
  Unknown,
  BackToTown,
  CarrierLost,
  TimeLimit,
  KeyboardTimeout,
  SysopKickOff,
  KilledByTallMan,
  DeadTired,
  NoConfiguration,
  LineError,
};
enum class VideoAdapter { Mono, Cga, EgaMono, EgaColour };

// The host's files as start-up, the aborts and shutdown use them: the drop file and the
// caller's host record. The data layer above keeps them, so the door layer reaches them
// through these operations, which the program hands over before DoorInit.
struct DoorHostFiles {
  void (*selectTextMode)() = nullptr;
  void (*readDropFile)() = nullptr;  // fills dropInfo
  void (*writeDropFile)(const DropInfo& info, int16_t minutesLeft) = nullptr;
  void (*savePlayerRecord)() = nullptr;
  void (*savePlayerRecordOnAbort)() = nullptr;
  bool* playerRecordLoaded = nullptr;  // the host record is in memory, so shutdown saves it
};

struct DoorState {
  // Start-up and shutdown.
  std::string moduleTitle;    // at most 60 characters
  std::string moduleVersion;  // at most 10 characters
  std::string moduleDir;      // the executable's directory, with its trailing separator
  std::string nodeText;
  uint8_t node = 0;
  std::string hostDir;
  std::string playerFilePath;
  std::string dropFilePath;
  CommMethod commMethod = CommMethod::Uart;
  std::string commName;  // "UART" or "Fossil"
  uint8_t comIndex = 0;
  ComPort* port = nullptr;
  UartSnapshot snapshot;
  MultitaskerKind multitasker = MultitaskerKind::None;
  bool os2Found = false, windowsFound = false, desqviewFound = false;
  bool dropFileRead = false;  // the drop file was read, so it may be written back
  DoorHostFiles hostFiles;
  VisitEnding visitEnding = VisitEnding::Unknown;  // set where the visit ends

  // Output.
  bool localOnly = false;
  uint8_t displayMode = 3;
  bool colourEnabled = true;
  uint8_t lastColour = 99;
  int16_t curForeground = 7;
  int16_t curBackground = 0;
  uint8_t lineCount = 1;
  bool pagingEnabled = true;

  // Input.
  TickTimer inactivityTimer;
  TickTimer timeLimitTimer;
  TickTimer timeLeftTimer;
  uint16_t pollCount = 0;
  uint8_t charsSinceCatchUp = 0;  // PutChar lets the machine catch up every few characters
  // What PutChar's time checks last ran against (the tick count, the count of timer starts
  // and the line; a tick of -1: they must run) and the earliest tick they watch (-1: none).
  int32_t checkedTick = -1;
  uint32_t checkedTimerStarts = 0;
  bool checkedLocal = false;
  int32_t checkedWatchTick = -1;
  bool lastKeyRemote = false;
  bool inChat = false;

  // Status line.
  uint8_t statusMode = 1;
  bool statusRedraw = true;
  uint16_t timeShowCountdown = 0;
  std::string lastTimeShown;
  int32_t lastSecondsShown = -1;  // the remaining seconds behind lastTimeShown
  int32_t timeLookTick = -1;      // the tick count and time limit of the last look
  TickTimer timeLookLimit;
  int32_t timeDueTick = 0;  // the tick at which the seconds looked at last change
};

extern DoorState doorState;

// Output and colour codes.
void PutChar(uint8_t ch);
void DoorWrite(const std::string& text);
void DoorWriteLine(const std::string& text);
void DoorClearScreen();
void DoorClearToEol();
void DoorSetColor(uint8_t colour);
void DoorSetBackground(uint8_t colour);
void DoorSetColors(uint8_t foreground, uint8_t background);
void DoorGotoXY(uint8_t x, uint8_t y);
void DoorPressAnyKey();
// Lets the output still queued for the caller leave, while the line is up: as long as the
// line's speed needs for it and a margin, at most three seconds.
void WaitOutputSent();
void MorePrompt();

// Input, time limit and carrier loss.
void DoorReadKey(uint8_t& key);
uint8_t DoorReadKey();  // the same, returning the key
void DoorReadLine(std::string& text);
// Reads a line of at most maxLength characters (typing beyond it is refused).
void DoorReadLine(std::string& text, std::size_t maxLength);
void DoorReadInt(int16_t& value);
void DoorReadLong(int32_t& value);
bool DoorKeyWaiting();
uint8_t DoorPollKey();
void DoorWaitKey(uint8_t& key);
bool RemoteGetKey(uint8_t& ch);
void LocalGetKey(uint8_t& key);
void HandleSysopKey(uint8_t number, uint8_t& key);
[[noreturn]] void DoorAbort(AbortReason reason);
// The line checks of every poll and every character; each may end the program.
void DoorTestInactivity();  // remote only: 180 seconds without a received character
void DoorTestTimeLimit();
void DoorTestCarrier();  // remote only
// The end checks every wait of the machine runs (registered by DoorInit): SIGTERM ends
// the visit as F10 does; a lost line, SIGHUP or (local-only) the sysop's terminal going
// away as a lost carrier does; the keyboard time-out and the time limit as they do.
void DoorSupervise();

// Start-up and shutdown.
void DoorInit();
void DoorShutdown();
void DoorExitHandler();
[[noreturn]] void UsageError();
[[noreturn]] void DropFileMissing();
void ShowBanner();
void DetectMultitasker();
void GiveUpTimeSlice();
void RestoreCursorShape();
std::string AddBackslash(const std::string& path);

// The visit log: kragrace.log in the module folder, one line for each visit.
VisitEnding VisitEndingFor(AbortReason reason);
// The exit handler that appends the visit's line; a log that cannot be written is skipped.
void WriteVisitLog();

// Screen files.
void DoorShowFile(const std::string& name);

// Sysop chat.
void SysopChat();

// Status line. StatusTick tests the time limit and the carrier, then does the line's
// upkeep (StatusUpkeep, for callers that made those tests themselves). ShowTimeLeft reads
// the tick count as it stands; ShowTimeLeftAt takes a count read already.
void StatusTick();
void StatusUpkeep();
void ShowTimeLeft();
void ShowTimeLeftAt(int32_t now);

// Sysop-only text: straight to the local screen, never to the caller.
void LocalWrite(const std::string& text);
void LocalWriteLine(const std::string& text);  // followed by CR LF

// Back to the start state (tests run the module more than once in one process).
void DoorReset();
