#include "transport/ansi_screen.h"

#include <array>
#include <cstring>

#include "platform/host/clock.h"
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
  std::memset(a.omitted, 0, sizeof a.omitted);
  a.paramIndex = 1;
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

// --- Plain text -------------------------------------------------------------------------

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
      break;
    case TextClass::Move:
      VideoWriteChar(ch);
      break;
    case TextClass::Escape:
      ansiScreen.state = AnsiState::Escape;
      break;
    case TextClass::LineFeed:
      VideoLineFeed(VideoGetAttr() & 0x0F);
      break;
    case TextClass::FormFeed:
      FormFeed();
      break;
    case TextClass::Bell:
      Bell();
      break;
  }
}

// --- Cursor -----------------------------------------------------------------------------

// A column or row below 1 is raised to 1; the console ignores a target outside the window.
void MoveCursor(int column, int row) {
  VideoGotoXY(column < 1 ? 1 : column, row < 1 ? 1 : row);
}

int P1() {
  return ansiScreen.param[0];
}
int P2() {
  return ansiScreen.param[1];
}

void CursorPosition() {
  MoveCursor(P2(), P1());
}
void CursorUp() {
  MoveCursor(VideoWhereX(), VideoWhereY() - P1());
}
void CursorDown() {
  MoveCursor(VideoWhereX(), VideoWhereY() + P1());
}
void CursorForward() {
  MoveCursor(VideoWhereX() + P1(), VideoWhereY());
}
void CursorBack() {
  MoveCursor(VideoWhereX() - P1(), VideoWhereY());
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

void EraseDisplay() {
  switch (P1()) {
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
  switch (P1()) {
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

void SetRendition() {
  uint8_t attr = VideoGetAttr();
  for (int i = 0; i < ansiScreen.paramIndex && i < kMaxParams; ++i)
    attr = Rendition(attr, ansiScreen.param[i]);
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

// How the first parameter is defaulted before the action runs.
enum class FirstDefault : uint8_t { None, OmittedIsTwo, ZeroIsOne, OmittedIsZero };

struct FinalEntry {
  void (*action)() = nullptr;  // nullptr: not understood, the sequence is shown as text
  FirstDefault firstDefault = FirstDefault::None;
};

constexpr std::array<FinalEntry, 128> kFinals = [] {
  std::array<FinalEntry, 128> table{};
  table['H'] = {CursorPosition, FirstDefault::None};
  table['f'] = {CursorPosition, FirstDefault::None};
  table['A'] = {CursorUp, FirstDefault::ZeroIsOne};
  table['B'] = {CursorDown, FirstDefault::ZeroIsOne};
  table['C'] = {CursorForward, FirstDefault::ZeroIsOne};
  table['D'] = {CursorBack, FirstDefault::ZeroIsOne};
  table['J'] = {EraseDisplay, FirstDefault::OmittedIsTwo};
  table['K'] = {EraseLine, FirstDefault::OmittedIsTwo};
  table['h'] = {Ignore, FirstDefault::None};  // mode changes are not honoured
  table['l'] = {Ignore, FirstDefault::None};
  table['m'] = {SetRendition, FirstDefault::OmittedIsZero};
  table['n'] = {StatusReport, FirstDefault::None};
  table['s'] = {SaveCursor, FirstDefault::None};
  table['u'] = {RestoreCursor, FirstDefault::None};
  return table;
}();

// Each parameter's digits as a number; none gives 1 and marks it omitted. Values beyond
// 16 bits keep their low 16 bits.
void EvaluateParams() {
  AnsiScreen& a = ansiScreen;
  for (int i = 0; i < kMaxParams; ++i) {
    const bool omitted = a.paramDigits[i] == 0;
    a.omitted[i] = omitted;
    a.param[i] = omitted ? int16_t(1) : int16_t(uint16_t(a.paramValue[i]));
  }
}

void ApplyDefault(FirstDefault rule) {
  AnsiScreen& a = ansiScreen;
  switch (rule) {
    case FirstDefault::None:
      break;
    case FirstDefault::OmittedIsTwo:
      if (a.omitted[0]) a.param[0] = 2;
      break;
    case FirstDefault::ZeroIsOne:
      if (a.param[0] == 0) a.param[0] = 1;
      break;
    case FirstDefault::OmittedIsZero:
      if (a.omitted[0]) a.param[0] = 0;
      break;
  }
}

void Dispatch(uint8_t finalChar) {
  const FinalEntry entry = finalChar < kFinals.size() ? kFinals[finalChar] : FinalEntry{};
  if (entry.action == nullptr) {
    WriteHeldAsText();
    return;
  }
  EvaluateParams();
  ApplyDefault(entry.firstDefault);
  entry.action();
}

enum class SequenceClass : uint8_t { Final, Digit, Separator, Ignored };

constexpr std::array<SequenceClass, 256> kSequenceClass = [] {
  std::array<SequenceClass, 256> table{};
  for (int digit = '0'; digit <= '9'; ++digit) table[digit] = SequenceClass::Digit;
  table[';'] = SequenceClass::Separator;
  table['='] = SequenceClass::Ignored;
  table['?'] = SequenceClass::Ignored;
  return table;
}();

// A digit of the parameter being collected; the first five are kept.
void AddDigit(uint8_t ch) {
  AnsiScreen& a = ansiScreen;
  const int i = a.paramIndex - 1;
  const uint8_t kept = a.paramDigits[i];
  if (kept < kMaxDigits) {
    const uint32_t digit = uint32_t(ch - '0');
    a.paramValue[i] = kept == 0 ? digit : a.paramValue[i] * 10 + digit;
    a.paramDigits[i] = uint8_t(kept + 1);
  }
  a.state = AnsiState::Digits;
}

// A character inside ESC [ ... : digits and separators collect parameters, anything else
// ends the sequence.
void SequenceChar(uint8_t ch) {
  AnsiScreen& a = ansiScreen;
  switch (kSequenceClass[ch]) {
    case SequenceClass::Digit:
      AddDigit(ch);
      return;
    case SequenceClass::Ignored:
      return;
    case SequenceClass::Separator:
      if (a.state == AnsiState::Separator) return;  // a doubled separator opens nothing
      a.state = AnsiState::Separator;
      if (++a.paramIndex > kMaxParams) {
        WriteHeldPlain();
        Reset();
      }
      return;
    case SequenceClass::Final:
      Dispatch(ch);
      Reset();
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
  if (a.state == AnsiState::Text) {
    // Nothing is held in text: the ESC that opens a sequence is never kept.
    TextChar(ch);
    return;
  }
  if (a.heldCount < kMaxHeld) a.held[a.heldCount++] = ch;
  if (a.state == AnsiState::Escape) {
    if (ch == '[') {
      a.state = AnsiState::Bracket;
    } else {
      WriteHeldPlain();
      Reset();
    }
    return;
  }
  SequenceChar(ch);
}
