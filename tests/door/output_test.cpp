/*
 * Checks what the door's output calls send to the caller and draw on the local screen: colours,
 * clearing, cursor moves, paging, key prompts and the checks made before a character goes out. A
 * test starts the door with StartDoorForTest, whose flag tells whether a caller is on the line and
 * whose optional number is the display mode, then compares fakeLine.sent with the screen and
 * doorState. Both are shared state, so a test that looks at one step alone clears fakeLine.sent
 * first, and the table tests restart the door for each row.
 */
#include <gtest/gtest.h>

#include <string>

#include "data/player_record.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"
#include "tests/support/harness.h"
#include "transport/timers.h"

namespace {

const std::string kEsc = "\x1b";

struct WriteCase {
  // Becomes the suffix of the generated test's name, so googletest needs it unique, not empty, and
  // made of letters, digits or underscores.
  const char* name;
  std::string text;
  std::string sent;
};

class DoorWriteRemote : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DoorWriteRemote, SendsColourCodesAsSgr) {
  StartDoorForTest(true);
  DoorWrite(GetParam().text);
  EXPECT_EQ(fakeLine.sent, GetParam().sent);
}

// PC and ANSI number the colours differently: PC red 4 is sent as 31 and blue 1 as 34, while a
// bright colour such as yellow 14 becomes 1;33. In "``1" the first backquote starts no code and
// goes out as text, then `1 is read as blue. A code for the colour already in force sends nothing,
// so "`1a`1b" gives one sequence.
INSTANTIATE_TEST_SUITE_P(
    Codes, DoorWriteRemote,
    ::testing::Values(WriteCase{"Red", "`4Hello", kEsc + "[0;31mHello"},
                      WriteCase{"BrightYellow", "`$Gold", kEsc + "[1;33mGold"},
                      WriteCase{"LightGreenIsZero", "`0x", kEsc + "[1;32mx"},
                      WriteCase{"White", "`%w", kEsc + "[1;37mw"},
                      WriteCase{"NotACode", "`x", "`x"},
                      WriteCase{"DoubledQuote", "``1", "`" + kEsc + "[0;34m"},
                      WriteCase{"QuoteAtEnd", "end`", "end`"},
                      WriteCase{"SameColourTwice", "`1a`1b", kEsc + "[0;34ma" + "b"},
                      WriteCase{"ChangeAndBack", "`1a`2b`1c",
                                kEsc + "[0;34ma" + kEsc + "[0;32mb" + kEsc + "[0;34mc"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(DoorOutput, DisplayModeOneDropsCodesEverywhere) {
  StartDoorForTest(true, 1);
  DoorWrite("`4Hello");
  DoorSetColors(14, 2);
  DoorSetBackground(3);
  EXPECT_EQ(fakeLine.sent, "Hello");
  EXPECT_EQ(ScreenRow(1), "Hello");
  EXPECT_EQ(ScreenAttr(1, 1), 0x07);
}

TEST(DoorOutput, DisplayModeTwoShowsSequencesAsText) {
  StartDoorForTest(true, 2);
  DoorWrite("`4A");
  EXPECT_EQ(fakeLine.sent, kEsc + "[0;31mA");
  EXPECT_EQ(ScreenRow(1), kEsc + "[0;31mA");
  // The echoed sequence fills columns 1 to 7 (ESC [ 0 ; 3 1 m), which puts the A in column 8; the
  // mask keeps the foreground bits.
  EXPECT_EQ(ScreenAttr(8, 1) & 0x0F, 4);  // the local colour changed by itself
}

TEST(DoorOutput, DisplayModeThreeInterpretsSequencesLocally) {
  StartDoorForTest(true, 3);
  DoorWrite("`4A`$B");
  EXPECT_EQ(ScreenRow(1), "AB");
  EXPECT_EQ(ScreenAttr(1, 1), 0x04);
  EXPECT_EQ(ScreenAttr(2, 1), 0x0E);
}

TEST(DoorOutput, SetColorsExamplesAndWhatFollows) {
  StartDoorForTest(true);
  DoorSetColors(14, 2);
  EXPECT_EQ(fakeLine.sent, kEsc + "[1;33;42m");
  fakeLine.sent.clear();
  // Yellow 14 is still in force from DoorSetColors, so `$ sends nothing and `# alone gives a
  // sequence, which names no background.
  DoorWrite("`$`#");
  EXPECT_EQ(fakeLine.sent, kEsc + "[1;35m");
  fakeLine.sent.clear();
  DoorSetColors(0, 4);
  EXPECT_EQ(fakeLine.sent, kEsc + "[0;30;41m");
  EXPECT_EQ(doorState.curForeground, 0);
  EXPECT_EQ(doorState.curBackground, 4);
}

TEST(DoorOutput, BackgroundFoldsBrightColours) {
  struct Case {
    uint8_t colour;
    std::string sent;
    int16_t folded;
  };
  // There are eight backgrounds, so the numbers from 8 up lose 8: 12 becomes 4 and goes out as 41,
  // 15 becomes 7 and goes out as 47.
  for (const Case& c : {Case{12, kEsc + "[41m", 4}, Case{8, kEsc + "[40m", 0},
                        Case{1, kEsc + "[44m", 1}, Case{15, kEsc + "[47m", 7}}) {
    StartDoorForTest(true);
    // None of the rows gives 5, so a write to lastColour would show.
    doorState.lastColour = 5;
    DoorSetBackground(c.colour);
    EXPECT_EQ(fakeLine.sent, c.sent) << int(c.colour);
    EXPECT_EQ(doorState.curBackground, c.folded) << int(c.colour);
    EXPECT_EQ(doorState.lastColour, 5) << "background leaves lastColour alone";
  }
}

// A form feed clears the terminals that take it; ESC[2J ESC[H clears those that take a form
// feed as a line feed. A plain-text caller gets the form feed alone.
const std::string kClearSent = "\f" + kEsc + "[2J" + kEsc + "[H";

TEST(DoorOutput, ClearScreenSendsFormFeedAndEraseAndForgetsColour) {
  struct Case {
    uint8_t displayMode;
    std::string sent;
  };
  for (const Case& c :
       {Case{1, "junk\f"}, Case{2, kEsc + "[0;36mjunk" + kClearSent + kEsc + "[0;36m"},
        Case{3, kEsc + "[0;36mjunk" + kClearSent + kEsc + "[0;36m"}}) {
    SCOPED_TRACE("display mode " + std::to_string(c.displayMode));
    StartDoorForTest(true, c.displayMode);
    // The second call repeats the colour in force and sends nothing. The same call after
    // DoorClearScreen sends the sequence again, so in modes 2 and 3 it stands once on each side of
    // the clear.
    DoorSetColor(3);
    DoorSetColor(3);
    DoorWrite("junk");
    DoorClearScreen();
    // The local screen is cleared whatever its echo of the sequence showed.
    for (int y = 1; y <= 24; ++y) EXPECT_EQ(ScreenRow(y), "") << "row " << y;
    EXPECT_EQ(VideoWhereX(), 1);
    EXPECT_EQ(VideoWhereY(), 1);
    DoorSetColor(3);
    EXPECT_EQ(fakeLine.sent, c.sent);
  }
}

TEST(DoorOutput, ClearToEolSendsEraseAndClearsLocally) {
  StartDoorForTest(true, 2);
  DoorWrite("abcdef");
  // Puts the local cursor on the c. The three characters of the echoed ESC [ K cover c, d and e,
  // and the local clear must remove the f.
  VideoGotoXY(3, 1);
  fakeLine.sent.clear();
  DoorClearToEol();
  EXPECT_EQ(fakeLine.sent, kEsc + "[K");
  // Display mode 2 shows the sequence as text from column 3, then clears after it.
  EXPECT_EQ(ScreenRow(1), "ab" + kEsc + "[K");
}

TEST(DoorOutput, LocalOnlySendsNothingAndColoursLocally) {
  StartDoorForTest(true);
  // The fake line stays attached, so an output call that ignored this flag would show in sent or
  // transmitAsks.
  doorState.localOnly = true;
  DoorWrite("`4Red");
  DoorSetColors(14, 1);
  DoorWrite("Y");
  DoorClearToEol();
  DoorGotoXY(10, 3);
  DoorWrite("x");
  DoorClearScreen();
  EXPECT_EQ(fakeLine.sent, "");
  EXPECT_EQ(fakeLine.transmitAsks, 0);
  EXPECT_EQ(VideoGetAttr(), 0x1E);
  EXPECT_EQ(ScreenRow(1), "");
  EXPECT_EQ(doorState.lineCount, 1);
}

TEST(DoorOutput, GotoSendsRowFirstAndSetsLineCount) {
  StartDoorForTest(true);
  // The arguments are column, then row, but the sequence carries the row first: (22, 1) goes out
  // as 1;22.
  DoorGotoXY(22, 1);
  EXPECT_EQ(fakeLine.sent, kEsc + "[1;22f");
  EXPECT_EQ(VideoWhereX(), 22);
  EXPECT_EQ(doorState.lineCount, 1);
  fakeLine.sent.clear();
  DoorGotoXY(7, 12);
  DoorGotoXY(5, 25);  // outside the local window: only the remote cursor moves
  EXPECT_EQ(fakeLine.sent, kEsc + "[12;7f" + kEsc + "[25;5f");
  EXPECT_EQ(VideoWhereX(), 7);
  EXPECT_EQ(VideoWhereY(), 12);
  // The count follows the row asked for, 25, although the local cursor stayed in row 12.
  EXPECT_EQ(doorState.lineCount, 25);
}

TEST(DoorOutput, WriteLineCutsTheJoinedTextAt255) {
  struct Case {
    std::size_t length;
    std::string ending;
  };
  // The limit covers the text together with its CR LF: 253 + 2 is exactly 255 and fits, 254 loses
  // the LF, and from 255 on both are lost.
  for (const Case& c : {Case{253, "a\r\n"}, Case{254, "a\r"}, Case{255, "a"}, Case{300, "a"}}) {
    StartDoorForTest(true);
    DoorWriteLine(std::string(c.length, 'a'));
    std::size_t kept = c.length < 255 ? c.length : 255;
    // The ending's first character already belongs to the kept text, hence the minus 1; each row
    // comes to 255.
    EXPECT_EQ(fakeLine.sent.size(), kept + c.ending.size() - 1) << c.length;
    EXPECT_EQ(fakeLine.sent.substr(fakeLine.sent.size() - c.ending.size()), c.ending) << c.length;
    EXPECT_EQ(doorState.lineCount, 2) << "the line is counted";
  }
}

// How many DoorWriteLine calls run before the first "<More>".
int LinesBeforePause(void (*prepare)()) {
  StartDoorForTest(true);
  prepare();
  // Queued in advance, because the pause takes a key before DoorWriteLine returns.
  fakeLine.incoming.push_back('k');
  for (int n = 1; n <= 30; ++n) {
    DoorWriteLine("line");
    if (fakeLine.sent.find("<More>") != std::string::npos) return n;
  }
  return 0;
}

TEST(DoorOutput, PagingPausesAfterTheTwentyThirdLine) {
  EXPECT_EQ(LinesBeforePause(DoorClearScreen), 23);
  // The prompt comes when lineCount reaches 24: from 1 after a clear that takes 23 lines, from row
  // 20 it takes four (21, 22, 23, 24).
  EXPECT_EQ(LinesBeforePause([] { DoorGotoXY(1, 20); }), 4);
  EXPECT_EQ(LinesBeforePause([] { doorState.pagingEnabled = false; }), 0);
}

TEST(DoorOutput, MorePromptWaitsErasesAndClears) {
  StartDoorForTest(true);
  DoorClearScreen();
  // Takes lineCount from 1 to 23, so that the next line brings the prompt.
  for (int n = 1; n <= 22; ++n) DoorWriteLine("");
  fakeLine.sent.clear();
  fakeLine.incoming.push_back('k');
  DoorWriteLine("last");
  EXPECT_EQ(fakeLine.sent, "last\r\n<More>\b\b\b\b\b\b      \b\b\b\b\b\b" + kClearSent);
  EXPECT_TRUE(fakeLine.incoming.empty()) << "the key is consumed";
  EXPECT_EQ(doorState.lineCount, 1);
}

TEST(DoorOutput, PressAnyKeyPromptsAndErases) {
  StartDoorForTest(true);
  DoorGotoXY(2, 6);
  fakeLine.sent.clear();
  fakeLine.incoming.push_back('z');
  DoorPressAnyKey();
  // The prompt is 28 characters long and is overwritten with as many spaces from where it began,
  // column 2 of row 6. That leaves the cursor in column 30, where 29 backspaces reach column 1 and
  // the thirtieth has no effect on the local screen.
  EXPECT_EQ(fakeLine.sent, kEsc + "[1;37m" + "Press any key to continue.  " + kEsc + "[6;2f" +
                               std::string(28, ' ') + std::string(30, '\b'));
  EXPECT_TRUE(fakeLine.incoming.empty());
  EXPECT_EQ(VideoWhereX(), 1) << "the backspaces stop at column 1";
  EXPECT_EQ(ScreenRow(6), "");
}

TEST(DoorOutput, PressAnyKeyLocalOnlyTakesTheLocalKey) {
  StartDoorForTest(false);
  ScriptKeys({"q"});
  DoorPressAnyKey();
  EXPECT_EQ(ScriptStepsTaken(), 1u);
  EXPECT_EQ(ScreenRow(1), "");
}

TEST(DoorOutput, PutCharWaitsForRoomInsteadOfLosingTheCharacter) {
  StartDoorForTest(true);
  fakeLine.refuseTransmits = 5;
  int64_t before = ClockMsOfDay();
  PutChar('x');
  EXPECT_EQ(fakeLine.sent, "x");
  EXPECT_EQ(fakeLine.transmitAsks, 6);
  EXPECT_GT(ClockMsOfDay(), before) << "the wait idles";
}

TEST(DoorOutput, PutCharWaitingForRoomStillAppliesTheLineChecks) {
  ScratchDir host;
  host.write("PLAYER.DAT", std::string(kPlayerRecordSize, '\x05'));
  StartDoorForTest(true);
  doorState.playerFilePath = host.file("PLAYER.DAT");
  // Room never comes, so PutChar would wait for ever if its loop did not repeat the time checks.
  // The virtual clock moves on while it idles, until the keyboard time-out ends the program.
  fakeLine.neverReady = true;
  EXPECT_EQ(ExitCodeOf([] { PutChar('x'); }), 0);
  EXPECT_NE(ScreenText().find("Keyboard Timeout!"), std::string::npos);
  EXPECT_EQ(fakeLine.sent, "");
}

TEST(DoorOutput, PortFailureEndsTheProgram) {
  StartDoorForTest(true);
  // Here it is the put itself that reports an error; DoorWrite ends the program with code 0 and
  // leaves its message on the local screen.
  fakeLine.putResult = kPortOverflow;
  EXPECT_EQ(ExitCodeOf([] { DoorWrite("hi"); }), 0);
  EXPECT_NE(ScreenText().find("Failed TO PutChar!"), std::string::npos);
}

TEST(DoorOutput, LineChecksComeBeforeTheCharacterIsSent) {
  struct Case {
    const char* name;
    void (*breakLine)();
    const char* message;
  };
  const Case cases[] = {
      {"time",
       [] {
         // The jump of 3601 seconds outlasts the inactivity timer too. Starting that one afresh
         // leaves the time limit as the one expired timer, so the message shows which check
         // answered.
         AdvanceVirtualClock(3601 * 1000);
         TimerStartSeconds(doorState.inactivityTimer, 180);
       },
       "(*** Time limit exceeded ***)"},
      {"inactivity", [] { AdvanceVirtualClock(181 * 1000); }, "Keyboard Timeout!"},
      {"carrier", [] { fakeLine.carrier = false; }, "Carrier Dropped, returning TO BBS."},
  };
  for (const Case& c : cases) {
    ScratchDir host;
    host.write("PLAYER.DAT", std::string(kPlayerRecordSize * 2, '\x05'));
    StartDoorForTest(true);
    doorState.playerFilePath = host.file("PLAYER.DAT");
    c.breakLine();
    EXPECT_EQ(ExitCodeOf([] { PutChar('x'); }), 0) << c.name;
    EXPECT_EQ(fakeLine.sent, "") << c.name;
    EXPECT_NE(ScreenText().find(c.message), std::string::npos) << c.name;
  }
}

// Within one tick the characters run their time checks once; a timer started in between
// must still be tested by the very next character.
TEST(DoorOutput, ATimerStartedWithinATickIsTestedByTheNextCharacter) {
  struct Case {
    const char* name;
    TickTimer DoorState::*timer;
    const char* message;
  };
  const Case cases[] = {
      {"time limit", &DoorState::timeLimitTimer, "(*** Time limit exceeded ***)"},
      {"keyboard time-out", &DoorState::inactivityTimer, "Keyboard Timeout!"},
  };
  for (const Case& c : cases) {
    ScratchDir host;
    host.write("PLAYER.DAT", std::string(kPlayerRecordSize * 2, '\x05'));
    StartDoorForTest(true);
    doorState.playerFilePath = host.file("PLAYER.DAT");
    DoorWrite(std::string(16, 'x'));     // past the time left's skips: the checks stand
    TimerStart(doorState.*c.timer, -1);  // expired at the tick that stands
    EXPECT_EQ(ExitCodeOf([] { PutChar('y'); }), 0) << c.name;
    EXPECT_EQ(fakeLine.sent, std::string(16, 'x')) << c.name;
    EXPECT_NE(ScreenText().find(c.message), std::string::npos) << c.name;
  }
}

// A character whose checks stand still tells the board of the tick the time limit
// expires at, as its test would: an idle wait may have dropped the watch meanwhile.
TEST(DoorOutput, EveryCharacterTellsTheBoardWhenTheTimeLimitExpires) {
  StartDoorForTest(false);
  DoorWrite(std::string(16, 'x'));
  Machine& board = MachineCurrent();
  // Drops the watch by hand, so that it can be back afterwards only if PutChar set it.
  board.tickWatched = false;
  PutChar('y');
  EXPECT_TRUE(board.tickWatched);
  EXPECT_EQ(int32_t(board.watchedTick),
            TimerWatchTickAt(doorState.timeLimitTimer, TimerNowStanding()));
}

}  // namespace
