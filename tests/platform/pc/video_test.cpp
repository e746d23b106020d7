/*
 * Drives the text screen through its public calls and checks what lands in its cells. Text goes in
 * a character at a time at a cursor counted from the window's corner, while pokes and the
 * read-back helpers use whole-screen coordinates, both starting at 1. The screen state is shared
 * by these free functions, so the order of window, cursor and attribute calls within a test
 * decides the result.
 */
#include "platform/pc/video.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/pc/speaker.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"

namespace {

// The tests lean on the state they start in: a blank screen in attribute 0x07 with the cursor at
// 1,1.
class Video : public ::testing::Test {
 protected:
  MachineRig rig;
  static void Write(const std::string& text) {
    for (char c : text) VideoWriteChar(uint8_t(c));
  }
};

TEST_F(Video, WrapsAtTheWindowEdgeAndScrollsOnlyTheWindow) {
  VideoPokeCell(1, 25, 'S', 0x5B);  // the status line, outside the window
  VideoSetWindow(1, 1, 80, 24);
  VideoGotoXY(1, 24);
  Write(std::string(79, 'a'));
  EXPECT_EQ(VideoWhereX(), 80);
  VideoGotoXY(1, 1);
  Write("top");
  VideoGotoXY(80, 24);
  Write("bc");  // b fills column 80, the wrap scrolls, c starts the new bottom line
  EXPECT_EQ(ScreenRow(23), std::string(79, 'a') + "b");
  EXPECT_EQ(ScreenRow(24), "c");
  EXPECT_EQ(ScreenRow(1), "") << "row 1 scrolled out";
  EXPECT_EQ(ScreenRow(25), "S");
  EXPECT_EQ(ScreenAttr(1, 25), 0x5B);
  EXPECT_EQ(VideoWhereX(), 2);
  EXPECT_EQ(VideoWhereY(), 24);
}

TEST_F(Video, ScrollingFillsTheNewLineInTheCurrentAttribute) {
  VideoSetWindow(1, 1, 80, 24);
  VideoSetAttr(0x1E);
  VideoGotoXY(1, 24);
  // The window's bottom row is already current, so the LF has to scroll. Row 25 lies below the
  // window and keeps 0x07.
  Write("x\n");
  EXPECT_EQ(ScreenRow(23), "x");
  EXPECT_EQ(VideoWhereX(), 2) << "LF moves down only";
  EXPECT_EQ(ScreenAttr(40, 24), 0x1E);
  EXPECT_EQ(ScreenAttr(40, 25), 0x07);
}

TEST_F(Video, ControlsMoveTheCursor) {
  VideoSetWindow(11, 5, 30, 10);
  // BS moves without erasing: two of them return to column 1, X replaces a, and b stays.
  Write("ab\b\bX");
  EXPECT_EQ(ScreenRow(5), std::string(10, ' ') + "Xb");
  Write("\b\b\b\b");
  EXPECT_EQ(VideoWhereX(), 1) << "BS stops at the window's first column";
  // 1 and 2 overwrite Xb, CR returns to column 1 and Z replaces the 1, leaving Z2 and the cursor
  // in column 2.
  Write("12\rZ");
  EXPECT_EQ(ScreenRow(5), std::string(10, ' ') + "Z2");
  Write("\x07");
  EXPECT_EQ(SpeakerToneCount(), 1u) << "BEL is a short beep";
  EXPECT_EQ(SpeakerCurrentTone(), 0);
  EXPECT_EQ(VideoWhereX(), 2) << "BEL writes nothing";
  Write("\x01\x1b");
  EXPECT_EQ(VideoCellAt(12, 5).ch, 0x01) << "other controls are glyphs";
  EXPECT_EQ(VideoCellAt(13, 5).ch, 0x1B);
}

TEST_F(Video, ClearingUsesTheCurrentAttribute) {
  Write("Hello, world");
  VideoGotoXY(6, 1);
  VideoSetAttr(0x40);
  VideoClearEol();
  EXPECT_EQ(ScreenRow(1), "Hello");
  EXPECT_EQ(ScreenAttr(5, 1), 0x07);
  EXPECT_EQ(ScreenAttr(6, 1), 0x40);
  EXPECT_EQ(ScreenAttr(80, 1), 0x40);
  EXPECT_EQ(VideoWhereX(), 6) << "the cursor stays";

  VideoPokeCell(5, 25, '!', 0x0F);
  VideoSetWindow(1, 1, 80, 24);
  VideoGotoXY(10, 10);
  VideoClearWindow();
  EXPECT_EQ(ScreenRow(1), "");
  EXPECT_EQ(ScreenAttr(80, 24), 0x40);
  EXPECT_EQ(ScreenRow(25), "    !");
  EXPECT_EQ(VideoWhereX(), 1);
  EXPECT_EQ(VideoWhereY(), 1);
}

TEST_F(Video, CursorIsRelativeToTheWindowAndStaysInside) {
  VideoSetWindow(21, 3, 60, 12);
  VideoGotoXY(5, 2);
  EXPECT_EQ(VideoWhereX(), 5);
  EXPECT_EQ(VideoWhereY(), 2);
  // The window is 40 columns by 10 rows, so 41 and 11 are each one past the edge. Such a move is
  // dropped whole, not clamped.
  const int outside[][2] = {{0, 1}, {1, 0}, {41, 1}, {1, 11}, {-3, 4}};
  for (const auto& p : outside) VideoGotoXY(p[0], p[1]);
  EXPECT_EQ(VideoWhereX(), 5);
  EXPECT_EQ(VideoWhereY(), 2);
  VideoWriteChar('Q');
  // Window position 5,2 is screen column 21 + 5 - 1 = 25 and row 3 + 2 - 1 = 4.
  EXPECT_EQ(VideoCellAt(25, 4).ch, 'Q');
  VideoSetWindow(1, 1, 81, 25);  // impossible: ignored
  int l, t, r, b;
  VideoGetWindow(l, t, r, b);
  // Packs the four edges into one number, so a single comparison shows that 21, 3, 60, 12 all
  // survived.
  EXPECT_EQ(l * 1000000 + t * 10000 + r * 100 + b, 21036012);
}

TEST_F(Video, PokesTouchNeitherCursorNorAttribute) {
  VideoGotoXY(3, 3);
  VideoPokeCell(80, 25, 'E', 0x5E);
  VideoPokeCell(81, 25, 'X', 0x5E);  // off the screen: ignored
  VideoPokeCell(0, 1, 'X', 0x5E);
  EXPECT_EQ(VideoCellAt(80, 25).ch, 'E');
  EXPECT_EQ(ScreenAttr(80, 25), 0x5E);
  EXPECT_EQ(ScreenText().find('X'), std::string::npos);
  EXPECT_EQ(VideoWhereX(), 3);
  EXPECT_EQ(VideoGetAttr(), 0x07);
}

TEST_F(Video, ColoursAsTheCrtRoutinesSetThem) {
  VideoSetAttr(0x00);
  VideoSetBackground(4);
  VideoSetForeground(14);
  EXPECT_EQ(VideoGetAttr(), 0x4E);
  // 18 leaves colour 2 and sets bit 7: 0x80 + 0x40 + 0x02 = 0xC2.
  VideoSetForeground(16 + 2);  // above 15: blinking
  EXPECT_EQ(VideoGetAttr(), 0xC2);
  // 9 keeps its low three bits, giving background 1: 0x80 + 0x10 + 0x02 = 0x92.
  VideoSetBackground(9);  // eight backgrounds only; blink is kept
  EXPECT_EQ(VideoGetAttr(), 0x92);
  VideoSetForeground(7);
  EXPECT_EQ(VideoGetAttr(), 0x17);
}

TEST_F(Video, ChangesAreCountedAndRowsMarked) {
  // Drops the marks left by setting up, which would otherwise show in the first check below.
  VideoTakeDirtyRows();
  uint32_t before = VideoChangeCount();
  VideoPokeCell(1, 1, ' ', 0x07);  // the same cell again: no change
  EXPECT_EQ(VideoChangeCount(), before);
  EXPECT_EQ(VideoTakeDirtyRows(), 0u);
  VideoPokeCell(1, 3, 'a', 0x07);
  VideoPokeCell(9, 25, 'b', 0x07);
  EXPECT_GT(VideoChangeCount(), before);
  // Row n is bit n - 1, so rows 3 and 25 are bits 2 and 24.
  EXPECT_EQ(VideoTakeDirtyRows(), (1u << 2) | (1u << 24));
  EXPECT_EQ(VideoTakeDirtyRows(), 0u) << "taking clears them";
}

TEST_F(Video, ModeAndCursorShape) {
  EXPECT_EQ(VideoGetMode(), 3);
  VideoSetWindow(1, 1, 80, 24);
  // Puts something in row 1, without which the check for a cleared screen would prove nothing.
  VideoWriteChar('z');
  VideoSetMode(7);
  EXPECT_EQ(VideoGetMode(), 7);
  EXPECT_EQ(ScreenRow(1), "") << "a mode set clears the screen";
  VideoSetCursorShape(14, 15);
  uint8_t start, end;
  VideoGetCursorShape(start, end);
  EXPECT_EQ(start, 14);
  EXPECT_EQ(end, 15);
}

}  // namespace
