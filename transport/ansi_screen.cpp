#include "transport/ansi_screen.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "platform/host/clock.h"
#include "platform/pc/machine.h"
#include "platform/pc/speaker.h"
#include "platform/pc/video.h"
#include "transport/port.h"

// A small ECMA-48 subset drawn through the local console's text window: cursor position
// and moves (H f A B C D), erase (J K), rendition (m), status report (n) and cursor save
// and restore (s u). Anything else is shown as text, without the ESC.

AnsiScreen ansiScreen;

namespace {

constexpr uint8_t kEsc = 0x1B, kLineFeed = 0x0A, kFormFeed = 0x0C, kBell = 0x07,
                  kCarriageReturn = 0x0D, kBackspace = 0x08;

constexpr int kMaxHeld = 10;
constexpr int kMaxParams = 5;
constexpr uint8_t kMaxDigits = 5;

// The erase functions work on an 80 x 25 screen; rows and columns beyond the window are
// left alone.
constexpr int kEraseWidth = 80;
constexpr int kEraseHeight = 25;

// ANSI colour numbers (SGR 30..37, 40..47) to PC colour numbers.
constexpr uint8_t kPcColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr uint8_t SwapNibbles(uint8_t attr) {
  return uint8_t((attr << 4) | (attr >> 4));
}

// --- Hooks ------------------------------------------------------------------------------

void ClearScreenHook() {
  VideoClearWindow();
}

void BellHook() {
  SpeakerTone(220);
  DelayMs(200);
  SpeakerOff();
}

void FormFeed() {
  if (ansiScreen.formFeedHook != nullptr) ansiScreen.formFeedHook();
}

void Bell() {
  if (ansiScreen.bellHook != nullptr) ansiScreen.bellHook();
}

// --- Parser state -----------------------------------------------------------------------

void Reset() {
  AnsiScreen& a = ansiScreen;
  a.state = AnsiState::Text;
  a.heldCount = 0;
  std::memset(a.paramDigits, 0, sizeof a.paramDigits);
  std::memset(a.paramValue, 0, sizeof a.paramValue);
  a.paramIndex = 1;
}

void Hold(uint8_t ch) {
  AnsiScreen& a = ansiScreen;
  if (a.heldCount < kMaxHeld) a.held[a.heldCount++] = ch;
}

// A sequence given up early (ESC without "[", a sixth parameter): its characters as they
// came, through the console alone.
void WriteHeldPlain() {
  for (int i = 0; i < ansiScreen.heldCount; ++i) VideoWriteChar(ansiScreen.held[i]);
}

// A sequence with a final character nobody handles: shown as text, form feed and bell
// still doing their work.
void WriteHeldAsText() {
  for (int i = 0; i < ansiScreen.heldCount; ++i) {
    const uint8_t ch = ansiScreen.held[i];
    if (ch == kFormFeed) {
      FormFeed();
    } else if (ch == kBell) {
      Bell();
    } else {
      VideoWriteChar(ch);
    }
  }
}

// --- Cursor -----------------------------------------------------------------------------

// A column or row below 1 is raised to 1; the console ignores a target outside the window.
void MoveCursor(int column, int row) {
  VideoGotoXY(column < 1 ? 1 : column, row < 1 ? 1 : row);
}

bool Omitted(int i) {
  return ansiScreen.paramDigits[i] == 0;
}

// A parameter as the actions read it: omitted it is 1; a value beyond 16 bits keeps its low
// 16 bits.
int Param(int i) {
  return Omitted(i) ? 1 : int16_t(uint16_t(ansiScreen.paramValue[i]));
}

int P1() {
  return Param(0);
}
int P2() {
  return Param(1);
}

// The first parameter as a count of rows or columns: 0 (like omitted) is 1.
int Count() {
  return P1() == 0 ? 1 : P1();
}

void CursorPosition() {
  MoveCursor(P2(), P1());
}
void CursorUp() {
  MoveCursor(VideoWhereX(), VideoWhereY() - Count());
}
void CursorDown() {
  MoveCursor(VideoWhereX(), VideoWhereY() + Count());
}
void CursorForward() {
  MoveCursor(VideoWhereX() + Count(), VideoWhereY());
}
void CursorBack() {
  MoveCursor(VideoWhereX() - Count(), VideoWhereY());
}

void SaveCursor() {
  ansiScreen.savedColumn = uint8_t(VideoWhereX());
  ansiScreen.savedRow = uint8_t(VideoWhereY());
}

void RestoreCursor() {
  VideoGotoXY(ansiScreen.savedColumn, ansiScreen.savedRow);
}

// --- Erase ------------------------------------------------------------------------------

// Clears columns first..last of one row with the current attribute, leaving the cursor
// in that row.
void ClearColumns(int row, int first, int last) {
  int left, top, right, bottom;
  VideoGetWindow(left, top, right, bottom);
  const int width = right - left + 1;
  if (row > bottom - top + 1 || first > width) return;
  VideoGotoXY(first, row);
  if (last >= width) {
    VideoClearEol();
    return;
  }
  for (int x = first; x <= last; ++x) VideoWriteChar(' ');
}

// While reverse is on the attribute is kept swapped; erasing uses the unswapped colours.
uint8_t EraseAttr(uint8_t attr) {
  return ansiScreen.reverse ? SwapNibbles(attr) : attr;
}

void ClearRegion(int x1, int y1, int x2, int y2) {
  const int column = VideoWhereX(), row = VideoWhereY();
  const uint8_t attr = VideoGetAttr();
  VideoSetAttr(EraseAttr(attr));
  if (y1 == y2) {
    ClearColumns(y1, x1, x2);
  } else {
    ClearColumns(y1, x1, kEraseWidth);
    for (int y = y1 + 1; y < y2; ++y) ClearColumns(y, 1, kEraseWidth);
    ClearColumns(y2, 1, x2);
  }
  VideoGotoXY(column, row);
  VideoSetAttr(attr);
}

// The first parameter of an erase: omitted it is 2 (all of it), not 0.
int EraseMode() {
  return Omitted(0) ? 2 : P1();
}

void EraseDisplay() {
  switch (EraseMode()) {
    case 0:
      ClearRegion(VideoWhereX(), VideoWhereY(), kEraseWidth, kEraseHeight);
      break;
    case 1:
      ClearRegion(1, 1, VideoWhereX(), VideoWhereY());
      break;
    case 2:
      FormFeed();
      break;
    default:
      break;
  }
}

void EraseLine() {
  switch (EraseMode()) {
    case 0: {
      const uint8_t attr = VideoGetAttr();
      VideoSetAttr(EraseAttr(attr));
      VideoClearEol();
      VideoSetAttr(attr);
      break;
    }
    case 1:
      ClearRegion(1, VideoWhereY(), VideoWhereX(), VideoWhereY());
      break;
    case 2:
      ClearRegion(1, VideoWhereY(), kEraseWidth, VideoWhereY());
      break;
    default:
      break;
  }
}

// --- Rendition --------------------------------------------------------------------------

uint8_t Rendition(uint8_t attr, int value) {
  AnsiScreen& a = ansiScreen;
  if (a.reverse) attr = SwapNibbles(attr);
  const uint8_t fg = attr & 0x0F;
  const uint8_t bgPart = attr & 0xF0;
  switch (value) {
    case 0:
      attr = 0x07;
      a.reverse = a.bold = a.blink = false;
      break;
    case 1:
    case 4:  // underline is shown as bright
      a.bold = true;
      break;
    case 5:
    case 6:
      a.blink = true;
      break;
    case 7:
      a.reverse = true;
      break;
    case 8:  // hidden: black on black
      attr = 0x00;
      break;
    case 27:
      a.reverse = false;
      break;
    default:
      if (value >= 30 && value <= 37) attr = uint8_t(bgPart | kPcColour[value - 30]);
      if (value >= 40 && value <= 47) attr = uint8_t(fg | (kPcColour[value - 40] << 4));
      break;
  }
  // A reversed attribute never blinks on its own.
  if (a.reverse) attr = SwapNibbles(attr) & 0x7F;
  if (a.bold) attr |= 0x08;
  if (a.blink) attr |= 0x80;
  return attr;
}

// Every parameter given in turn; ESC [ m alone is ESC [ 0 m.
void SetRendition() {
  const AnsiScreen& a = ansiScreen;
  uint8_t attr = VideoGetAttr();
  for (int i = 0; i < a.paramIndex && i < kMaxParams; ++i)
    attr = Rendition(attr, i == 0 && Omitted(0) ? 0 : Param(i));
  VideoSetAttr(attr);
}

// --- Status report ----------------------------------------------------------------------

// Appends value in decimal.
char* PutDecimal(char* out, int value) {
  char digits[6];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 6);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// ESC [ 6 n asks where the cursor is; the answer is ESC [ row ; column R.
void StatusReport() {
  AnsiScreen& a = ansiScreen;
  if (P1() != 6 || a.replyPort == nullptr || a.replyRoutine == nullptr) return;
  char reply[16] = {char(kEsc), '['};
  char* end = PutDecimal(reply + 2, VideoWhereY());
  *end++ = ';';
  end = PutDecimal(end, VideoWhereX());
  *end++ = 'R';
  for (const char* p = reply; p != end; ++p) a.replyRoutine(a.replyPort, uint8_t(*p));
}

void Ignore() {}

// --- Dispatch ---------------------------------------------------------------------------

using FinalAction = void (*)();

// nullptr: not understood, the sequence is shown as text.
constexpr std::array<FinalAction, 256> kFinals = [] {
  std::array<FinalAction, 256> table{};
  table['H'] = CursorPosition;
  table['f'] = CursorPosition;
  table['A'] = CursorUp;
  table['B'] = CursorDown;
  table['C'] = CursorForward;
  table['D'] = CursorBack;
  table['J'] = EraseDisplay;
  table['K'] = EraseLine;
  table['h'] = Ignore;  // mode changes are not honoured
  table['l'] = Ignore;
  table['m'] = SetRendition;
  table['n'] = StatusReport;
  table['s'] = SaveCursor;
  table['u'] = RestoreCursor;
  return table;
}();

// The final character of ESC [ ...: its action, then back to text.
void Dispatch(uint8_t finalChar) {
  const FinalAction action = kFinals[finalChar];
  if (action == nullptr) {
    WriteHeldAsText();
  } else {
    action();
  }
  Reset();
}

// A digit of the parameter being collected; the first five are kept.
void AddDigit(uint8_t ch) {
  AnsiScreen& a = ansiScreen;
  const int i = a.paramIndex - 1;
  if (a.paramDigits[i] < kMaxDigits) {
    a.paramValue[i] = a.paramValue[i] * 10 + uint32_t(ch - '0');
    ++a.paramDigits[i];
  }
  a.state = AnsiState::Digits;
}

// A ";" opens the next parameter; a sixth gives the sequence up.
void NextParam() {
  AnsiScreen& a = ansiScreen;
  a.state = AnsiState::Separator;
  if (++a.paramIndex <= kMaxParams) return;
  WriteHeldPlain();
  Reset();
}

// --- Characters -------------------------------------------------------------------------

enum class TextClass : uint8_t { Glyph, Move, Escape, LineFeed, FormFeed, Bell };

constexpr std::array<TextClass, 256> kTextClass = [] {
  std::array<TextClass, 256> table{};
  table[kCarriageReturn] = TextClass::Move;
  table[kBackspace] = TextClass::Move;
  table[kEsc] = TextClass::Escape;
  table[kLineFeed] = TextClass::LineFeed;
  table[kFormFeed] = TextClass::FormFeed;
  table[kBell] = TextClass::Bell;
  return table;
}();

// A character for the console. A glyph goes into the cursor's cell; in the window's
// right-most column the cursor stays on it, so text never wraps to the next line and the
// bottom-right cell never scrolls the window; the next character overwrites it. CR and
// BS only move the cursor. A line scrolled in at the bottom comes up black whatever the
// background is now.
void TextChar(uint8_t ch) {
  switch (kTextClass[ch]) {
    case TextClass::Glyph:
      VideoWriteGlyph(ch);
      return;
    case TextClass::Move:
      VideoWriteChar(ch);
      return;
    case TextClass::Escape:
      ansiScreen.state = AnsiState::Escape;  // the ESC itself is never held
      return;
    case TextClass::LineFeed:
      VideoLineFeed(VideoGetAttr() & 0x0F);
      return;
    case TextClass::FormFeed:
      FormFeed();
      return;
    case TextClass::Bell:
      Bell();
      return;
  }
}

enum class SequenceClass : uint8_t { Final, Digit, Separator, Ignored };

constexpr std::array<SequenceClass, 256> kSequenceClass = [] {
  std::array<SequenceClass, 256> table{};
  for (int digit = '0'; digit <= '9'; ++digit) table[std::size_t(digit)] = SequenceClass::Digit;
  table[';'] = SequenceClass::Separator;
  table['='] = SequenceClass::Ignored;
  table['?'] = SequenceClass::Ignored;
  return table;
}();

// A character inside ESC [ ... : digits and separators collect parameters, anything else
// ends the sequence.
void SequenceChar(uint8_t ch) {
  switch (kSequenceClass[ch]) {
    case SequenceClass::Digit:
      AddDigit(ch);
      return;
    case SequenceClass::Separator:
      // A doubled separator opens nothing.
      if (ansiScreen.state != AnsiState::Separator) NextParam();
      return;
    case SequenceClass::Ignored:
      return;
    case SequenceClass::Final:
      Dispatch(ch);
      return;
  }
}

}  // namespace

void AnsiInit() {
  ansiScreen = AnsiScreen{};
  Reset();
  ansiScreen.replyRoutine = kNoDriver.portPutChar;
  ansiScreen.formFeedHook = ClearScreenHook;
  ansiScreen.bellHook = BellHook;
}

void AnsiPutChar(ComPort* port, uint8_t ch) {
  ansiScreen.replyPort = port;
  AnsiWriteChar(ch);
}

void AnsiWriteChar(uint8_t ch) {
  AnsiScreen& a = ansiScreen;
  // The common cases first, each its own test: a glyph in text, a digit in a sequence.
  if (a.state == AnsiState::Text) {
    if (kTextClass[ch] == TextClass::Glyph) {
      VideoWriteGlyph(ch);
    } else {
      TextChar(ch);
    }
    return;
  }
  Hold(ch);
  if (a.state != AnsiState::Escape) {
    if (kSequenceClass[ch] == SequenceClass::Digit) {
      AddDigit(ch);
    } else {
      SequenceChar(ch);
    }
  } else if (ch == '[') {
    a.state = AnsiState::Bracket;
  } else {
    WriteHeldPlain();
    Reset();
  }
}
