#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "door/door.h"
#include "door/local_pace.h"
#include "platform/host/program.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "transport/ansi_screen.h"
#include "transport/port.h"
#include "transport/timers.h"

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBackQuote = '`';
constexpr uint8_t kNoColour = 99;

// SGR foreground per PC colour; above 100 means bright (SGR 1 with the value less 100).
constexpr std::array<uint8_t, 16> kColourToAnsiForeground = {
    30, 34, 32, 36, 31, 35, 33, 37, 130, 134, 132, 136, 131, 135, 133, 137};
constexpr std::array<uint8_t, 8> kColourToAnsiBackground = {40, 44, 42, 46, 41, 45, 43, 47};

// Colour code characters after a back-quote; -1 for characters that are no code.
constexpr std::array<int8_t, 256> MakeColourCodes() {
  std::array<int8_t, 256> codes{};
  for (auto& c : codes) c = -1;
  for (int digit = 1; digit <= 9; ++digit) codes['0' + digit] = int8_t(digit);
  codes['0'] = 10;
  codes['!'] = 11;
  codes['@'] = 12;
  codes['#'] = 13;
  codes['$'] = 14;
  codes['%'] = 15;
  return codes;
}
constexpr std::array<int8_t, 256> kColourCodes = MakeColourCodes();

// Erase the whole screen and home the cursor.
constexpr char kEraseScreen[] = "\x1b[2J\x1b[H";

// Characters written between two catch-ups of the machine: locally well under a millisecond
// of writing, so the tick count the checks read is never more than that behind; a port's
// writes and its waits for room let the machine catch up besides.
constexpr uint8_t kCharsPerCatchUp = 32;

constexpr char kPressAnyKey[] = "Press any key to continue.  ";
constexpr std::size_t kPressAnyKeyLength = sizeof(kPressAnyKey) - 1;

// A short escape sequence built in place (no allocation on the output path).
struct Sequence {
  char text[24];
  std::size_t length = 0;
  void Add(char c) { text[length++] = c; }
  void Add(const char* s) {
    while (*s) Add(*s++);
  }
  void AddNumber(unsigned value) {
    char digits[10];
    int count = 0;
    do {
      digits[count++] = char('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (count > 0) Add(digits[--count]);
  }
};

uint8_t FoldBackground(uint8_t colour) {
  return colour >= 8 ? uint8_t(colour - 8) : colour;
}

// Starts an SGR sequence for a foreground colour: ESC[0;v or ESC[1;v-100.
void AddForeground(Sequence& seq, uint8_t colour) {
  unsigned v = kColourToAnsiForeground[colour & 0x0F];
  seq.Add(char(kEsc));
  seq.Add(v < 100 ? "[0;" : "[1;");
  seq.AddNumber(v < 100 ? v : v - 100);
}

// Writes characters with colour codes interpreted.
void WriteRange(const char* text, std::size_t length) {
  std::size_t i = 0;
  while (i < length) {
    uint8_t ch = uint8_t(text[i]);
    if (ch == kBackQuote && i + 1 < length && kColourCodes[uint8_t(text[i + 1])] >= 0) {
      DoorSetColor(uint8_t(kColourCodes[uint8_t(text[i + 1])]));
      i += 2;
    } else {
      PutChar(ch);
      ++i;
    }
  }
}

// A sequence for the caller; a paced local visit takes the line time it would have cost.
void WriteSequence(const Sequence& seq) {
  if (doorState.localOnly) {
    LocalPaceChars(int64_t(seq.length));
    return;
  }
  WriteRange(seq.text, seq.length);
}

[[noreturn]] void PutCharFailed() {
  doorState.visitEnding = VisitEnding::LineError;
  LocalWriteLine("");
  LocalWriteLine("Failed TO PutChar!");
  ProgramExit(0);
}

// Waits for room in the port's transmit buffer, with the line checks still applied. The
// idle wait returns when the line has moved (and its supervisor looks after the visit),
// so a caller who stops reading costs no processor time.
void WaitTransmitReady() {
  while (!PortTransmitReady(doorState.port)) {
    DoorTestTimeLimit();
    DoorTestCarrier();
    DoorTestInactivity();
    IdleWait(kSuperviseEveryMs);
  }
}

// The key DoorKeyWaiting saw, once the poll can take it. A UART with its FIFO on shows a
// received byte at once but hands it to the driver only at its character time-out, some
// character times later: polled before then, the key would answer whatever asks next.
bool KeyToTake() {
  if (!DoorKeyWaiting()) return false;
  return doorState.localOnly || PortCharReady(doorState.port);
}

// A character's time checks (the time left on the status line, the keyboard time-out on a
// caller's line, the time limit) read nothing but the tick count and the two timers. While
// the count stands, no timer has been started since and the time left has no look pending,
// they come out as they did: the characters of one tick run them once, and tell the board
// again of the tick they watch.
bool TimeChecksStand(const DoorState& d, int32_t now) {
  return now == d.checkedTick && TimerStartCount() == d.checkedTimerStarts &&
         d.timeShowCountdown == 0 && d.localOnly == d.checkedLocal;
}

int32_t EarlierWatch(int32_t a, int32_t b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

void RunTimeChecks(DoorState& d, int32_t now) {
  ShowTimeLeftAt(now);
  int32_t watch = -1;
  if (!d.localOnly) {
    if (TimerExpiredAt(d.inactivityTimer, now)) DoorAbort(AbortReason::KeyboardTimeout);
    watch = TimerWatchTickAt(d.inactivityTimer, now);
  }
  if (TimerExpiredAt(d.timeLimitTimer, now)) DoorAbort(AbortReason::TimeLimit);
  // The time left looked at this tick and has no skips to count down: until the tick or a
  // timer moves, it would look at nothing new.
  const bool timeLeftStands = d.timeLookTick == now && d.timeShowCountdown == 0;
  d.checkedTick = timeLeftStands ? now : -1;
  d.checkedTimerStarts = TimerStartCount();
  d.checkedLocal = d.localOnly;
  d.checkedWatchTick = EarlierWatch(watch, TimerWatchTickAt(d.timeLimitTimer, now));
}

}  // namespace

void LocalWrite(const std::string& text) {
  for (char c : text) VideoWriteChar(uint8_t(c));
}

void LocalWriteLine(const std::string& text) {
  LocalWrite(text);
  VideoWriteChar('\r');
  VideoWriteChar('\n');
}

void PutChar(uint8_t ch) {
  DoorState& d = doorState;
  // The checks below read the tick count as it stands; the machine catches up (the
  // timer's count, the console, signals) every few characters, and at every wait.
  if (++d.charsSinceCatchUp >= kCharsPerCatchUp) {
    d.charsSinceCatchUp = 0;
    MachinePump();
  }
  const int32_t now = TimerNowStanding();
  if (TimeChecksStand(d, now)) {
    if (d.checkedWatchTick >= 0) MachineWatchTick(uint32_t(d.checkedWatchTick));
  } else {
    RunTimeChecks(d, now);
  }
  if (d.localOnly) {
    StatusUpkeep();
    LocalPaceChars(1);
  } else {
    if (!PortCarrier(d.port)) DoorAbort(AbortReason::CarrierLost);
    StatusUpkeep();
    // A character the port cannot take at once waits for room rather than being lost.
    WaitTransmitReady();
    PortPutChar(d.port, ch);
    if (PortResult != kPortOk) PutCharFailed();
  }
  if (d.displayMode == 3) {
    AnsiPutChar(d.port, ch);
  } else {
    VideoWriteChar(ch);
  }
}

void DoorWrite(const std::string& text) {
  WriteRange(text.data(), text.size());
}

void DoorWriteLine(const std::string& text) {
  // The text and its CR LF are one text of at most 255 characters.
  std::size_t length = text.size() < kMaxText ? text.size() : kMaxText;
  WriteRange(text.data(), length);
  if (length + 1 <= kMaxText) PutChar('\r');
  if (length + 2 <= kMaxText) PutChar('\n');
  ++doorState.lineCount;
  if (doorState.lineCount == 24) {
    doorState.lineCount = 1;
    if (doorState.pagingEnabled) MorePrompt();
  }
}

void MorePrompt() {
  DoorWrite("<More>");
  DoorReadKey();
  DoorWrite("\b\b\b\b\b\b      \b\b\b\b\b\b");
  DoorClearScreen();
}

void DoorClearScreen() {
  if (!doorState.localOnly) {
    PutChar(12);
    // Many terminals (xterm-like ones, SyncTERM) take a form feed as a line feed and clear
    // only on the erase sequence; a terminal without ANSI (display mode 1) gets neither.
    if (doorState.displayMode != 1) DoorWrite(kEraseScreen);
  }
  VideoClearWindow();
  doorState.lineCount = 1;
  doorState.lastColour = kNoColour;
}

void DoorClearToEol() {
  if (!doorState.localOnly) DoorWrite("\x1b[K");
  VideoClearEol();
}

void DoorSetColor(uint8_t colour) {
  DoorState& d = doorState;
  if (!d.colourEnabled || colour == d.lastColour) return;
  d.lastColour = colour;
  VideoSetForeground(colour);
  d.curForeground = colour;
  if (d.localOnly && !LocalPaced()) return;
  Sequence seq;
  AddForeground(seq, colour);
  seq.Add('m');
  WriteSequence(seq);
}

void DoorSetBackground(uint8_t colour) {
  DoorState& d = doorState;
  if (!d.colourEnabled) return;
  uint8_t b = FoldBackground(colour);
  VideoSetBackground(b);
  d.curBackground = b;
  if (d.localOnly && !LocalPaced()) return;
  Sequence seq;
  seq.Add(char(kEsc));
  seq.Add('[');
  seq.AddNumber(kColourToAnsiBackground[b & 0x07]);
  seq.Add('m');
  WriteSequence(seq);
}

void DoorSetColors(uint8_t foreground, uint8_t background) {
  DoorState& d = doorState;
  if (!d.colourEnabled) return;
  VideoSetForeground(foreground);
  d.curForeground = foreground;
  uint8_t b = FoldBackground(background);
  VideoSetBackground(b);
  d.curBackground = b;
  d.lastColour = foreground;
  if (d.localOnly && !LocalPaced()) return;
  Sequence seq;
  AddForeground(seq, foreground);
  seq.Add(';');
  seq.AddNumber(kColourToAnsiBackground[b & 0x07]);
  seq.Add('m');
  WriteSequence(seq);
}

void DoorGotoXY(uint8_t x, uint8_t y) {
  VideoGotoXY(x, y);
  doorState.lineCount = y;
  if (doorState.localOnly && !LocalPaced()) return;
  Sequence seq;
  seq.Add(char(kEsc));
  seq.Add('[');
  seq.AddNumber(y);
  seq.Add(';');
  seq.AddNumber(x);
  seq.Add('f');
  WriteSequence(seq);
}

void DoorPressAnyKey() {
  DoorSetColor(15);
  uint8_t x = uint8_t(VideoWhereX());
  uint8_t y = uint8_t(VideoWhereY());
  DoorWrite(kPressAnyKey);
  // A caller whose line dropped would otherwise hold the node until the keyboard time-out.
  // SIGTERM, SIGHUP and the time limit end it too: the polls idle in the machine's waits,
  // which run the door's end checks.
  while (!KeyToTake()) DoorTestCarrier();
  DoorPollKey();
  DoorGotoXY(x, y);
  DoorWrite(std::string(kPressAnyKeyLength, ' '));
  DoorWrite(std::string(kPressAnyKeyLength + 2, '\b'));
}
