/*
 * Feeds byte strings to the ANSI emulator of the local screen and compares the characters,
 * attributes, cursor and current colour that result. Most tests are tables run through Check,
 * which builds a new screen, sends the input and then reads the video state back. Emulator and
 * video state are global, so a case depends on FreshScreen to forget the one before. Cursor
 * positions are relative to the window, while expected rows and cells use screen coordinates. The
 * last tests cover the bell, the answers to status requests and whole art files.
 */
#include "transport/ansi_screen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host/clock.h"
#include "platform/pc/speaker.h"
#include "platform/pc/video.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"
#include "transport/port.h"

namespace {

// In the cases below "^" stands for ESC.
std::string Bytes(const std::string& text) {
  std::string bytes = text;
  for (char& c : bytes)
    if (c == '^') c = '\x1b';
  return bytes;
}

// Goes through AnsiWriteChar, which has no port to answer on. Bytes turns each ^ into ESC, so a
// case cannot show a ^ itself.
void Feed(const std::string& text) {
  for (char c : Bytes(text)) AnsiWriteChar(uint8_t(c));
}

// Bright white on blue, unlike the 07h the emulator starts with, so a cell that was erased or
// written can be told from one left alone.
constexpr uint8_t kFillAttr = 0x1F;

// Both corners are inside the window, counted from 1. The default leaves row 25 out.
struct Window {
  int left = 1, top = 1, right = 80, bottom = 24;
};

// The door's local screen: window rows 1..24, row 25 for the status line.
void FreshScreen(bool filled, Window window = {}) {
  // The reset comes first and AnsiInit last, so colour and saved cursor do not leak between cases:
  // "restore without save goes home" runs straight after a case that saved one.
  VideoReset();
  if (filled) {
    for (int y = 1; y <= 24; ++y)
      for (int x = 1; x <= 80; ++x) VideoPokeCell(x, y, 'x', kFillAttr);
  }
  // Drawn before the window is set, in a letter and colour no case uses, so scrolling or clearing
  // that strays below row 24 shows up.
  for (int x = 1; x <= 80; ++x) VideoPokeCell(x, 25, 'S', 0x70);
  VideoSetWindow(window.left, window.top, window.right, window.bottom);
  AnsiInit();
}

const std::string kFullRow(80, 'x');
const std::string kStatusRow(80, 'S');

std::string Xs(int n) {
  return std::string(n, 'x');
}
std::string Blank(int n) {
  return std::string(n, ' ');
}
// An expected row is written without the blanks at its end: a cleared row is "" and a row cleared
// from column 5 on is just Xs(4). Blanks in front of text do count and need Blank.
struct RowText {
  int y;
  std::string text;
};

struct CellAttr {
  int x, y;
  uint8_t attr;
};

// The members with defaults stand last so that most cases can leave them out.
struct AnsiCase {
  const char* name;
  bool filled;  // window full of 'x' in attribute 1Fh first
  std::string input;
  int x, y;  // cursor afterwards, relative to the window
  int attr;  // current attribute afterwards; -1 not checked
  std::vector<RowText> rows;
  std::vector<CellAttr> cells = {};
  Window window = {};
};

// Runs one case from a new screen to the comparison. The name goes into the trace, since a failure
// in the loops would otherwise not say which case it was.
void Check(const AnsiCase& c) {
  SCOPED_TRACE(c.name);
  FreshScreen(c.filled, c.window);
  Feed(c.input);
  EXPECT_EQ(VideoWhereX(), c.x);
  EXPECT_EQ(VideoWhereY(), c.y);
  if (c.attr >= 0) {
    EXPECT_EQ(int(VideoGetAttr()), c.attr);
  }
  for (const RowText& row : c.rows) EXPECT_EQ(ScreenRow(row.y), row.text) << "row " << row.y;
  for (const CellAttr& cell : c.cells)
    EXPECT_EQ(int(ScreenAttr(cell.x, cell.y)), int(cell.attr)) << cell.x << "," << cell.y;
  EXPECT_EQ(ScreenRow(25), kStatusRow) << "the status row is never touched";
  // Each input has to finish its last sequence; one cut off in the middle would leave the emulator
  // waiting and fail here.
  EXPECT_EQ(ansiScreen.state, AnsiState::Text);
}

TEST(AnsiScreen, ClearingTheWindow) {
  MachineRig rig;
  // A missing parameter is not the same as 0: ESC [ J clears everything and goes home, ESC [ 0 J
  // clears from the cursor on and stays. The cursor's own cell is cleared in both directions, so
  // from column 5 ESC [ 1 J blanks five cells and ESC [ 0 J leaves four. Erased cells take the
  // current colour: 44 over the starting 07h gives 17h.
  const std::vector<AnsiCase> cases = {
      {"ESC [ 2 J",
       true,
       "^[5;5H^[2J",
       1,
       1,
       0x07,
       {{1, ""}, {12, ""}, {24, ""}},
       {{1, 1, 0x07}, {80, 24, 0x07}}},
      {"ESC [ J is the whole screen", true, "^[5;5H^[J", 1, 1, 0x07, {{1, ""}, {24, ""}}},
      {"form feed", true, "^[5;5H\f", 1, 1, 0x07, {{1, ""}, {24, ""}}},
      {"clears in the current colour", true, "^[44m\f", 1, 1, 0x17, {{3, ""}}, {{40, 3, 0x17}}},
      {"ESC [ 0 J from the cursor down",
       true,
       "^[3;5H^[0J",
       5,
       3,
       0x07,
       {{2, kFullRow}, {3, Xs(4)}, {4, ""}, {24, ""}},
       {{5, 3, 0x07}, {4, 3, kFillAttr}}},
      {"ESC [ 1 J from the top to the cursor",
       true,
       "^[3;5H^[1J",
       5,
       3,
       0x07,
       {{1, ""}, {2, ""}, {3, Blank(5) + Xs(75)}, {4, kFullRow}}},
      {"ESC [ 1 J on the first row",
       true,
       "^[1;3H^[1J",
       3,
       1,
       0x07,
       {{1, Blank(3) + Xs(77)}, {2, kFullRow}}},
      {"ESC [ 3 J does nothing", true, "^[3;5H^[3J", 5, 3, 0x07, {{1, kFullRow}}},
  };
  for (const AnsiCase& c : cases) Check(c);
}

TEST(AnsiScreen, ClearingLines) {
  MachineRig rig;
  // K follows J in taking a missing parameter as the whole line, but it leaves the cursor where it
  // is. In the reverse case 34;47 makes 71h and 7 swaps it to 17h; the erased cells still get 71h
  // while the current attribute stays 17h.
  const std::vector<AnsiCase> cases = {
      {"ESC [ K is the whole line",
       true,
       "^[3;5H^[K",
       5,
       3,
       0x07,
       {{2, kFullRow}, {3, ""}, {4, kFullRow}}},
      {"ESC [ 0 K to the end of the line", true, "^[3;5H^[0K", 5, 3, 0x07, {{3, Xs(4)}}},
      {"ESC [ 1 K from column 1 to the cursor",
       true,
       "^[3;5H^[1K",
       5,
       3,
       0x07,
       {{3, Blank(5) + Xs(75)}}},
      {"ESC [ 2 K in column 80", true, "^[3;80H^[2K", 80, 3, 0x07, {{3, ""}}},
      {"ESC [ 9 K does nothing", true, "^[3;5H^[9K", 5, 3, 0x07, {{3, kFullRow}}},
      // Reverse keeps the attribute swapped; erasing uses the colours before the swap.
      {"reverse erases unreversed",
       true,
       "^[0;34;47m^[7m^[3;1H^[K^[4;5H^[0K",
       5,
       4,
       0x17,
       {{3, ""}, {4, Xs(4)}},
       {{1, 3, 0x71}, {80, 4, 0x71}, {4, 4, kFillAttr}}},
  };
  for (const AnsiCase& c : cases) Check(c);
}

TEST(AnsiScreen, CursorMoves) {
  MachineRig rig;
  // Up and back stop at the edge (row 5 less 9 gives row 1), but down and forward are dropped
  // whole when they would leave the window: column 10 plus 71 is 81, so the cursor stays in 10. A
  // number keeps five digits, so 000005 is read as 00000 and raised to 1. It also keeps 16 bits,
  // so 65537 - 65536 = 1. Parameters are forgotten between sequences: after 12;34 a bare ;9 means
  // row 1, not row 12.
  const std::vector<AnsiCase> cases = {
      {"row ; column", false, "^[5;10H", 10, 5, -1, {}},
      {"f like H", false, "^[5;10f", 10, 5, -1, {}},
      {"home", false, "^[5;10H^[H", 1, 1, -1, {}},
      {"row omitted", false, "^[5;10H^[;7H", 7, 1, -1, {}},
      {"doubled separator opens nothing", false, "^[5;;10H", 10, 5, -1, {}},
      {"zero raised to one", false, "^[5;10H^[0;0H", 1, 1, -1, {}},
      {"digits beyond the fifth dropped", false, "^[000005;2H", 2, 1, -1, {}},
      {"low 16 bits of a large value", false, "^[65537;3H", 3, 1, -1, {}},
      {"each sequence counts afresh", false, "^[12;34H^[5;6H", 6, 5, -1, {}},
      {"a parameter given before is omitted now", false, "^[12;34H^[;9H", 9, 1, -1, {}},
      {"outside the window ignored", false, "^[5;10H^[25;1H^[3;81H", 10, 5, -1, {}},
      {"up with 0", false, "^[5;10H^[0A", 10, 4, -1, {}},
      {"up omitted", false, "^[5;10H^[A", 10, 4, -1, {}},
      {"up past the top stops at row 1", false, "^[5;10H^[9A", 10, 1, -1, {}},
      {"down", false, "^[5;10H^[3B", 10, 8, -1, {}},
      {"down out of the window stays", false, "^[5;10H^[30B", 10, 5, -1, {}},
      {"forward", false, "^[5;10H^[C", 11, 5, -1, {}},
      {"forward out of the window stays", false, "^[5;10H^[71C", 10, 5, -1, {}},
      {"back past column 1", false, "^[5;3H^[5D", 1, 5, -1, {}},
      {"save and restore", false, "^[5;10H^[s^[H^[20;70H^[u", 10, 5, -1, {}},
      {"restore without save goes home", false, "^[5;10H^[u", 1, 1, -1, {}},
      {"private modes ignored", false, "^[5;10H^[?25h^[=7l", 10, 5, -1, {{5, ""}}},
  };
  for (const AnsiCase& c : cases) Check(c);
}

TEST(AnsiScreen, Rendition) {
  MachineRig rig;
  // ANSI and the PC number their colours differently: 31 is red, 4 in an attribute, and 44 is
  // blue, 1, so 1;33;44 gives 1Eh. Reverse swaps the colours but leaves bright with the character:
  // 0Fh becomes 78h, as F0h would set the blink bit. A colour set under reverse changes the
  // unswapped pair, so 31 makes 04h, shown as 40h. A missing first value counts as 0 and resets, a
  // missing later one as 1 and brightens: 31; ends at 0Ch.
  const std::vector<AnsiCase> cases = {
      {"bright yellow on blue", false, "^[0m^[1;33;44m", 1, 1, 0x1E, {}},
      {"then ESC [ m resets", false, "^[0m^[1;33;44m^[m", 1, 1, 0x07, {}},
      {"colour numbers", false, "^[31;42m", 1, 1, 0x24, {}},
      {"each colour keeps the other", false, "^[45m^[36m^[40m", 1, 1, 0x03, {}},
      {"underline shows bright", false, "^[4m", 1, 1, 0x0F, {}},
      {"blink", false, "^[5m", 1, 1, 0x87, {}},
      {"hidden", false, "^[8m", 1, 1, 0x00, {}},
      {"reverse", false, "^[7m", 1, 1, 0x70, {}},
      {"reverse never blinks on its own", false, "^[1;7m", 1, 1, 0x78, {}},
      {"colours under reverse", false, "^[7m^[31m", 1, 1, 0x04 << 4, {}},
      {"reverse off", false, "^[0;31;47m^[7m^[27m", 1, 1, 0x74, {}},
      {"bold survives colour changes", false, "^[1m^[32m", 1, 1, 0x0A, {}},
      {"only 0 ends bold", false, "^[1m^[0;34m", 1, 1, 0x01, {}},
      {"unknown values change nothing", false, "^[31m^[3;99m", 1, 1, 0x04, {}},
      {"an omitted first value resets", false, "^[1;31m^[;44m", 1, 1, 0x17, {}},
      {"an omitted later value is 1: bright", false, "^[31;m", 1, 1, 0x0C, {}},
      {"text takes the attribute",
       false,
       "^[1;31mAB",
       3,
       1,
       0x0C,
       {{1, "AB"}},
       {{1, 1, 0x0C}, {2, 1, 0x0C}}},
      {"each glyph in the colour of its moment",
       false,
       "^[31mAB^[1;32mC^[0mD",
       5,
       1,
       0x07,
       {{1, "ABCD"}},
       {{1, 1, 0x04}, {2, 1, 0x04}, {3, 1, 0x0A}, {4, 1, 0x07}}},
  };
  for (const AnsiCase& c : cases) Check(c);
}

TEST(AnsiScreen, SequencesNotUnderstoodShowAsText) {
  MachineRig rig;
  // The ESC is lost and the characters held since then are shown, ten at most, so of [1234567890Z
  // the last two go missing. The separator that would open a sixth parameter ends the sequence:
  // [1;2;3;4;5 comes out, that separator is dropped and 6m follows as plain text, twelve
  // characters in all with the cursor in column 13.
  const std::vector<AnsiCase> cases = {
      {"unknown final", false, "^[5Z", 4, 1, 0x07, {{1, "[5Z"}}},
      {"ESC without [", false, "^(", 2, 1, 0x07, {{1, "("}}},
      {"a sixth parameter", false, "^[1;2;3;4;5;6m", 13, 1, 0x07, {{1, "[1;2;3;4;56m"}}},
      {"held text stops at ten", false, "^[1234567890Z", 11, 1, 0x07, {{1, "[123456789"}}},
      {"a form feed as final clears", true, "^[\f", 1, 1, 0x07, {{1, ""}}},
  };
  for (const AnsiCase& c : cases) Check(c);
}

TEST(AnsiScreen, RightMostColumnAndLineFeed) {
  MachineRig rig;
  // A character in the last column leaves the cursor on it, so ABCDE from column 78 puts C, D and
  // E one over the other in column 80 and leaves ABE. Backspace from there goes to column 79, and
  // the next character brings the cursor back to 80. Only a line feed on the bottom row scrolls,
  // which is why writing the bottom right cell moves nothing.
  const std::vector<AnsiCase> cases = {
      {"column 80 keeps the cursor", false, "^[3;80HA", 80, 3, -1, {{3, Blank(79) + "A"}}},
      {"the next character overwrites",
       false,
       "^[3;80HAB",
       80,
       3,
       -1,
       {{3, Blank(79) + "B"}, {4, ""}}},
      {"bottom right does not scroll",
       true,
       "^[24;80HA",
       80,
       24,
       -1,
       {{23, kFullRow}, {24, Xs(79) + "A"}}},
      {"CR in column 80", false, "^[3;80H\rA", 2, 3, -1, {{3, "A"}}},
      {"BS in column 80", false, "^[3;80H\bA", 80, 3, -1, {{3, Blank(78) + "A"}}},
      {"text wraps nowhere", false, "^[3;78HABCDE", 80, 3, -1, {{3, Blank(77) + "ABE"}, {4, ""}}},
      {"LF keeps the column", false, "^[3;10H\n", 10, 4, -1, {}},
      {"text broken by BS and CR", false, "^[3;1HABC\b\bX\rY", 2, 3, -1, {{3, "YXC"}}},
      {"text on after CR LF at the bottom",
       true,
       "^[24;1HAB\r\nCD",
       3,
       24,
       -1,
       {{22, kFullRow}, {23, "AB" + Xs(78)}, {24, "CD"}},
       {{3, 24, 0x07}, {3, 23, kFillAttr}}},
      {"two LFs at the bottom scroll twice",
       true,
       "^[24;1HA\n\nB",
       3,
       24,
       -1,
       {{21, kFullRow}, {22, "A" + Xs(79)}, {23, ""}, {24, " B"}}},
      // The line scrolled in is black whatever the background; the attribute comes back.
      {"LF at the bottom scrolls in black",
       true,
       "^[24;1HA^[44m\n",
       2,
       24,
       0x17,
       {{23, "A" + Xs(79)}, {24, ""}},
       {{1, 24, 0x07}, {80, 24, 0x07}, {1, 23, 0x07}, {2, 23, kFillAttr}}},
  };
  for (const AnsiCase& c : cases) Check(c);
}

// A window narrower and shorter than the screen (columns 11..30, rows 5..10): text and
// scrolling stay inside it, the cells around it keep their 'x'.
TEST(AnsiScreen, TextAndScrollingInsideAWindow) {
  MachineRig rig;
  // Twenty columns by six rows. Window column 18 is screen column 10 + 18 = 28 and window row 2 is
  // screen row 4 + 2 = 6, hence the 27 x in front of ABE.
  const Window window{11, 5, 30, 10};
  const std::vector<AnsiCase> cases = {
      {"text stops at the window's right edge",
       true,
       "^[2;18HABCDE",
       20,
       2,
       -1,
       {{6, Xs(27) + "ABE" + Xs(50)}, {7, kFullRow}},
       {},
       window},
      {"LF at the window's bottom scrolls the window alone",
       true,
       "^[6;19HAB^[44m\n",
       20,
       6,
       0x17,
       {{4, kFullRow},
        {9, Xs(28) + "AB" + Xs(50)},
        {10, Xs(10) + Blank(20) + Xs(50)},
        {11, kFullRow}},
       {{11, 10, 0x07}, {30, 10, 0x07}, {10, 10, kFillAttr}, {31, 10, kFillAttr}},
       window},
      {"the bottom-right cell of the window does not scroll",
       true,
       "^[6;20HA",
       20,
       6,
       -1,
       {{9, kFullRow}, {10, Xs(29) + "A" + Xs(50)}},
       {},
       window},
  };
  for (const AnsiCase& c : cases) Check(c);
}

TEST(AnsiScreen, BellSoundsTheSpeaker) {
  MachineRig rig;
  // Ten in the morning, far from midnight, so the difference between two times of day below cannot
  // wrap.
  UseVirtualClock(10 * 3600 * 1000);
  FreshScreen(false);
  SpeakerReset();
  const int64_t before = ClockMsOfDay();
  Feed("A\aB");
  EXPECT_EQ(SpeakerToneCount(), 1u);
  // The tone has already ended when Feed returns: the bell holds the emulator for its whole
  // length, at least 200 ms of clock time, before B is shown.
  EXPECT_EQ(SpeakerCurrentTone(), 0);
  EXPECT_GE(ClockMsOfDay() - before, 200);
  EXPECT_EQ(ScreenRow(1), "AB");
  // The clock belongs to the whole test program, so the tests that follow need the real one back.
  UseRealClock();
}

int repliesSeen = 0;
void CountReply(ComPort*, uint8_t) {
  ++repliesSeen;
}

TEST(AnsiScreen, StatusRequestGoesToTheNoDriver) {
  MachineRig rig;
  FreshScreen(false);
  ComPort port;
  // Cleared so that the code checked below can only come from the answer this request tries to
  // send.
  PortResult = 0;
  // AnsiPutChar passes the port along for answers. This one was never opened, so sending ends in
  // kPortNoDriver, while the sequence still leaves no text and does not move the cursor.
  for (char c : Bytes("^[5;10H^[6n")) AnsiPutChar(&port, uint8_t(c));
  EXPECT_EQ(PortResult, kPortNoDriver);
  EXPECT_EQ(ScreenRow(5), "");
  EXPECT_EQ(VideoWhereX(), 10);

  // The answer it would send: ESC [ row ; column R.
  std::string sent;
  // The routine below captures nothing, so it reaches the local string through this static
  // pointer.
  static std::string* target;
  target = &sent;
  ansiScreen.replyRoutine = [](ComPort*, uint8_t ch) { target->push_back(char(ch)); };
  for (char c : Bytes("^[6n^[5n")) AnsiPutChar(&port, uint8_t(c));
  // Two requests went in and one answer came out: ESC [ 5 n gets none. The cursor is still where
  // the first part of the test put it.
  EXPECT_EQ(sent, Bytes("^[5;10R"));

  // Without a reply port (AnsiWriteChar alone) nothing is answered.
  FreshScreen(false);
  repliesSeen = 0;
  ansiScreen.replyRoutine = CountReply;
  Feed("^[6n");
  EXPECT_EQ(repliesSeen, 0);
}

// Real ANSI art: every byte through the emulator; the cursor never leaves the window and
// the status row is never touched.
TEST(AnsiScreen, ArtFilesStayInsideTheWindow) {
  MachineRig rig;
  const std::string dir = SharedTestData("ansi");
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared ANSI test data at " << dir;
  // A bell in the art takes up clock time, as the bell test shows, and must not be waited for in
  // real time.
  UseVirtualClock(10 * 3600 * 1000);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Notes that lie beside the art are not screen data.
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Read in binary so that line ends reach the emulator as stored. The extra parentheses keep
    // the compiler from taking the line for a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    FreshScreen(false);
    int outside = 0;
    for (char c : bytes) {
      AnsiWriteChar(uint8_t(c));
      const int x = VideoWhereX(), y = VideoWhereY();
      // Counted and checked once for each art file, as an expectation for each byte would flood
      // the log after one wrong move.
      if (x < 1 || x > 80 || y < 1 || y > 24) ++outside;
    }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(ScreenRow(25), kStatusRow);
    ++files;
  }
  // An empty folder would otherwise pass without having tested anything.
  EXPECT_GT(files, 0);
  UseRealClock();
}

}  // namespace
