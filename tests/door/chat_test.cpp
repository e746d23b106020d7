/*
 * Checks the split-screen chat between sysop and caller. Scripted keys drive SysopChat, either
 * directly or through the F2 key in DoorReadKey, and a script that runs out ends the chat, leaving
 * the screen to be examined. Remote tests compare the exact bytes sent to the fake line; local
 * tests read the rows of the PC screen. Together they cover the opening, the colour changes, word
 * wrap, the reuse of rows, erasing and the closing.
 */
#include <gtest/gtest.h>

#include <string>

#include "door/door.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"
#include "tests/support/harness.h"

namespace {

const std::string kEsc = "\x1b";
const std::string kPrompt = "\xAF";
const std::string kCallerColour = kEsc + "[1;33m";
const std::string kSysopColour = kEsc + "[1;36m";

// Builds what the caller is sent when rows first to last are cleared: for each row, a move to
// column 1 and an erase to the end of the line.
std::string ClearRowsSent(int first, int last) {
  std::string sent;
  for (int row = first; row <= last; ++row)
    sent += kEsc + "[" + std::to_string(row) + ";1f" + kEsc + "[K";
  return sent;
}

// Runs a chat on the given keys; the script running out ends it (code -1) with the
// screen as the last key left it.
int ChatUntilScriptEnds(const std::vector<DoorKeyStep>& steps) {
  ScriptDoorKeys(steps);
  return ExitCodeOf(SysopChat);
}

TEST(SysopChat, OpensTheAreaOnBothScreens) {
  StartDoorForTest(true);
  ChatUntilScriptEnds({});
  // The caller's title has no "[ESC] to exit." hint; the local screen below does show it.
  EXPECT_EQ(fakeLine.sent, kEsc + "[19;1f" + kEsc + "[0;30;46m" +
                               " With a blinding FLASH! A higher power appears before you!" + kEsc +
                               "[K" + kEsc + "[0;37;40m" + ClearRowsSent(20, 24) + kEsc + "[20;1f" +
                               kPrompt + kSysopColour);

  StartDoorForTest(false);
  ChatUntilScriptEnds({});
  EXPECT_EQ(ScreenRow(19),
            " With a blinding FLASH! A higher power appears before you![ESC] to exit.");
  EXPECT_EQ(ScreenAttr(80, 19), 0x30) << "the title bar is black on cyan to the end";
  EXPECT_EQ(ScreenRow(20), kPrompt);
}

TEST(SysopChat, EachSideTypesInItsOwnColour) {
  StartDoorForTest(true);
  ChatUntilScriptEnds({Caller("a"), Sysop("b"), Sysop("c"), Caller("d")});
  std::string afterPrompt = fakeLine.sent.substr(fakeLine.sent.rfind(kPrompt) + 1);
  // A colour is sent when the typing side changes, not for each key, so "bc" follows a single
  // sequence. The first sysop colour belongs to the opening.
  EXPECT_EQ(afterPrompt,
            kSysopColour + kCallerColour + "a" + kSysopColour + "bc" + kCallerColour + "d");
}

TEST(SysopChat, EscapeEndsMidWordAndTheWaitGetsThree) {
  StartDoorForTest(true);
  ScriptDoorKeys({SysopKey(0x3C), Caller("ab\x1b")});
  EXPECT_EQ(DoorReadKey(), 3);
  // The Escape itself is echoed before the colours are reset and rows 19 to 24, title included,
  // are cleared.
  std::string tail = kCallerColour + "ab\x1b" + kEsc + "[0;37;40m" + ClearRowsSent(19, 24);
  ASSERT_GE(fakeLine.sent.size(), tail.size());
  EXPECT_EQ(fakeLine.sent.substr(fakeLine.sent.size() - tail.size()), tail);
  for (int row = 19; row <= 24; ++row) EXPECT_EQ(ScreenRow(row), "") << row;
}

TEST(SysopChat, WrapsAWordlessLineAfterColumnSeventyFive) {
  StartDoorForTest(false);
  EXPECT_EQ(ChatUntilScriptEnds({Sysop(std::string(80, 'a'))}), -1);
  // The prompt takes column 1, so 74 letters fill the row to column 75 and the other 6 go to the
  // next.
  EXPECT_EQ(ScreenRow(20), kPrompt + std::string(74, 'a'));
  EXPECT_EQ(ScreenRow(21), std::string(6, 'a'));
}

TEST(SysopChat, MovesAnUnfinishedWordToTheNextLine) {
  StartDoorForTest(false);
  // Prompt, 60 letters and a blank take 62 columns, so the 16-letter word cannot end by column 75.
  // The part already shown must be erased and the whole word moved down.
  ChatUntilScriptEnds({Sysop(std::string(60, 'x') + " abcdefghijklmnop")});
  EXPECT_EQ(ScreenRow(20), kPrompt + std::string(60, 'x'));
  EXPECT_EQ(ScreenRow(21), "abcdefghijklmnop");
}

TEST(SysopChat, ReusesTheRowsInTwoHalves) {
  StartDoorForTest(false);
  ChatUntilScriptEnds({Sysop("1\r2\r3\r4\r5\r")});
  const std::string rows[] = {kPrompt, "", "", kPrompt + "3", kPrompt + "4", kPrompt + "5"};
  for (int row = 19; row <= 24; ++row) EXPECT_EQ(ScreenRow(row), rows[row - 19]) << row;
}

TEST(SysopChat, BackspaceErasesOnScreen) {
  StartDoorForTest(false);
  ChatUntilScriptEnds({Sysop("abc\b\bd")});
  EXPECT_EQ(ScreenRow(20), kPrompt + "ad");
  // Prompt, "a" and "d" fill columns 1 to 3.
  EXPECT_EQ(VideoWhereX(), 4);
}

}  // namespace
