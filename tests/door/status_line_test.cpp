/*
 * Checks the bottom screen row, 25: the time left that ShowTimeLeft draws and the text that
 * StatusTick draws. The tests start the door afresh, set fields of the shared doorState and
 * dropInfo, call the drawing function and read characters and colours back from the video cells.
 * Where a second has to pass, the test moves the virtual clock itself. Further tests check that
 * drawing leaves cursor and colours alone and that neither long text nor door output scrolls the
 * row.
 */
#include <gtest/gtest.h>

#include <string>

#include "data/drop_file.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"
#include "tests/support/harness.h"
#include "transport/timers.h"

namespace {

const std::string kSep = "\x10";

// Reads columns 70 to 78 cell by cell, blanks included, so an expected text must be nine
// characters wide, such as four blanks and 62:05.
std::string TimeField() {
  std::string field;
  for (int x = 70; x <= 78; ++x) field += char(VideoCellAt(x, 25).ch);
  return field;
}

// Minutes are right-aligned and not carried into hours: 3725 seconds is 62 * 60 + 5, shown as
// 62:05, and a whole day gives 1440:00.
TEST(ShowTimeLeft, FormatsMinutesAndSeconds) {
  struct Case {
    int32_t seconds;
    const char* shown;
  };
  for (const Case& c : {Case{3725, "    62:05"}, Case{59, "     0:59"}, Case{0, "     0:00"},
                        Case{86400, "  1440:00"}, Case{600, "    10:00"}}) {
    // A fresh start for each case, as the skips that follow a drawn change could otherwise swallow
    // the next case's only call.
    StartDoorForTest(false);
    TimerStartSeconds(doorState.timeLimitTimer, c.seconds);
    ShowTimeLeft();
    EXPECT_EQ(TimeField(), c.shown) << c.seconds;
    EXPECT_EQ(doorState.lastTimeShown, c.shown);
    for (int x = 70; x <= 78; ++x) EXPECT_EQ(ScreenAttr(x, 25), 0x5E) << x;
  }
}

TEST(ShowTimeLeft, SkipsTenCallsAfterAChangeAndLeavesTheCursor) {
  StartDoorForTest(false);
  TimerStartSeconds(doorState.timeLimitTimer, 120);
  VideoGotoXY(5, 7);
  ShowTimeLeft();
  EXPECT_EQ(TimeField(), "     2:00");
  // A new limit within the same second is looked at only after the skips.
  TimerStartSeconds(doorState.timeLimitTimer, 115);
  // These ten calls use up the skips set by drawing 2:00; the eleventh looks at the timer again
  // and finds 115 seconds, 1:55.
  for (int i = 0; i < 10; ++i) ShowTimeLeft();
  EXPECT_EQ(TimeField(), "     2:00");
  ShowTimeLeft();
  EXPECT_EQ(TimeField(), "     1:55");
  EXPECT_EQ(VideoWhereX(), 5);
  EXPECT_EQ(VideoWhereY(), 7);
  // Once the skips are used up, an unchanged time is not drawn and the next call looks again.
  for (int i = 0; i < 10; ++i) ShowTimeLeft();
  // This cell is a leading blank in 1:55, so the marker survives only if the next call draws
  // nothing.
  VideoPokeCell(70, 25, 'Z', 0x07);
  ShowTimeLeft();
  EXPECT_EQ(VideoCellAt(70, 25).ch, 'Z');
  EXPECT_EQ(doorState.timeShowCountdown, 0);
}

// Calls may be far apart when the machine idles between them: once the next second is due,
// the skips after a change give way and the time moves on at that call.
TEST(ShowTimeLeft, TheNextSecondDueEndsTheSkips) {
  StartDoorForTest(false);
  TimerStartSeconds(doorState.timeLimitTimer, 120);
  ShowTimeLeft();
  EXPECT_EQ(TimeField(), "     2:00");
  ShowTimeLeft();
  AdvanceVirtualClock(1000);
  ShowTimeLeft();
  EXPECT_EQ(TimeField(), "     1:59");
}

// The status line as the first upkeep draws it.
std::string DrawnStatus() {
  // A zero count lets the next StatusTick do its upkeep at once, and the redraw flag makes that
  // upkeep draw the row.
  doorState.pollCount = 0;
  doorState.statusRedraw = true;
  StatusTick();
  return ScreenRow(25);
}

TEST(StatusTick, OnlineLineNamesCallerModuleAndNode) {
  StartDoorForTest(false);
  dropInfo.firstName = "Ann";
  dropInfo.lastName = "Lee";
  EXPECT_EQ(DrawnStatus(), "Ann Lee " + kSep + "Test Module 1.0 " + kSep + "Node 1 Local");
  EXPECT_EQ(ScreenAttr(1, 25), 0x5F) << "the name in white on magenta";
  // "Ann Lee" and its blank fill columns 1 to 8, so column 9 is the separator, the first cell in
  // the second colour.
  EXPECT_EQ(ScreenAttr(9, 25), 0x5B) << "the rest in light cyan on magenta";
  EXPECT_EQ(ScreenAttr(80, 25), 0x5B) << "the row is cleared in the status colours";

  StartDoorForTest(true);
  dropInfo.baudRate = 2400;
  doorState.node = 0;
  EXPECT_EQ(DrawnStatus(), "  " + kSep + "Test Module 1.0 " + kSep + "Node 1 2400")
      << "no names: the blank between them and the one before the separator";
}

// The key hints come first, then the environments found in the order DV, OS/2, WIN, then extension
// and driver. Display mode 1 gives .ASC; 2 and 3 give .ANS.
TEST(StatusTick, KeysLineNamesEnvironmentExtensionAndDriver) {
  struct Case {
    const char* name;
    uint8_t displayMode;
    bool windows, os2, desqview;
    const char* commName;
    std::string tail;
  };
  const std::string keys =
      "F1 Help " + kSep + "F2 Chat " + kSep + "F7 +2 " + kSep + "F8 -2 " + kSep + "F10 Kick Off";
  const Case cases[] = {
      {"fossilAnsi", 2, false, false, false, "Fossil", kSep + ".ANS " + kSep + "Fossil"},
      {"plainText", 1, false, false, false, "UART", kSep + ".ASC " + kSep + "UART"},
      {"windows", 3, true, false, false, "UART", kSep + "WIN " + kSep + ".ANS " + kSep + "UART"},
      {"all", 3, true, true, true, "UART",
       kSep + "DV " + kSep + "OS/2 " + kSep + "WIN " + kSep + ".ANS " + kSep + "UART"},
  };
  for (const Case& c : cases) {
    StartDoorForTest(true, c.displayMode);
    doorState.statusMode = 2;
    doorState.windowsFound = c.windows;
    doorState.os2Found = c.os2;
    doorState.desqviewFound = c.desqview;
    doorState.commName = c.commName;
    // The line ends in a blank, which ScreenRow drops.
    EXPECT_EQ(DrawnStatus(), keys + c.tail) << c.name;
  }
}

TEST(StatusTick, RedrawsOnlyWhenAskedAndKeepsCursorAndColours) {
  StartDoorForTest(false);
  dropInfo.firstName = "Ann";
  VideoGotoXY(10, 12);
  VideoSetForeground(14);
  VideoSetBackground(1);
  doorState.curForeground = 14;
  doorState.curBackground = 1;
  DrawnStatus();
  EXPECT_EQ(VideoWhereX(), 10);
  EXPECT_EQ(VideoWhereY(), 12);
  EXPECT_EQ(VideoGetAttr(), 0x1E);
  EXPECT_EQ(doorState.curForeground, 14);
  int left, top, right, bottom;
  VideoGetWindow(left, top, right, bottom);
  EXPECT_EQ(bottom, 24);

  VideoPokeCell(1, 25, 'Z', 0x07);
  for (int i = 0; i < 1005; ++i) StatusTick();  // the upkeep runs again, with no redraw
  EXPECT_EQ(VideoCellAt(1, 25).ch, 'Z');
  // Without a restart, 1005 calls would leave the count above 1000, so this bound shows that the
  // upkeep came round again.
  EXPECT_LE(doorState.pollCount, 1000);
}

// The name alone is 40 + 1 + 40 = 81 characters, one more than the row holds. Text running on past
// column 80 would scroll the A off row 1, so it has to stop there.
TEST(StatusTick, LongTextNeverScrollsTheScreen) {
  StartDoorForTest(false);
  dropInfo.firstName = std::string(40, 'F');
  dropInfo.lastName = std::string(40, 'L');
  doorState.moduleTitle = std::string(60, 'T');
  VideoGotoXY(1, 1);
  VideoWriteChar('A');
  DrawnStatus();
  EXPECT_EQ(ScreenRow(1), "A");
  EXPECT_EQ(ScreenRow(24), "");
  EXPECT_EQ(ScreenRow(25).size(), 80u);
}

TEST(StatusTick, OutputOnTheLastRowScrollsOnlyTheWindow) {
  StartDoorForTest(false);
  dropInfo.firstName = "Ann";
  DrawnStatus();
  ShowTimeLeft();
  std::string status = ScreenRow(25);
  doorState.pagingEnabled = false;
  for (int i = 0; i < 30; ++i) DoorWriteLine("line " + std::to_string(i));
  EXPECT_EQ(ScreenRow(25), status);
  EXPECT_EQ(ScreenRow(23), "line 29");
}

}  // namespace
