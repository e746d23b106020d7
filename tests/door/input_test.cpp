/*
 * Checks how the door reads keys and lines from caller and sysop, and how a wait can end the
 * visit. Keys come from the fake line, the PC keyboard or a script, and DoorReadKey merges them,
 * acting on the sysop's function keys without returning them. While it waits it also watches the
 * carrier, the caller's silence and the time limit. Tests that expect the program to end wrap the
 * read in ExitCodeOf and then compare the host's player file, since some endings save the record
 * and others must not. Time is virtual, so long waits cost nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "data/drop_file.h"
#include "data/player_record.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"
#include "tests/support/harness.h"
#include "transport/timers.h"

namespace {

constexpr uint8_t kF1 = 0x3B, kF2 = 0x3C, kF7 = 0x41, kF8 = 0x42, kF10 = 0x44;

// Two host records; the caller's (record 1) has both abort flags at 5 and every other
// byte distinct, so a save that changes more than the two flags shows.
std::string TwoPlayerRecords() {
  std::string bytes(2 * kPlayerRecordSize, '\0');
  // 7 is odd, so the low byte takes 256 different values before it repeats: 1, 8, 15 and so on.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + 1);
  bytes[kPlayerRecordSize + offsetof(PlayerRecord, sleepsAtInn)] = 5;
  bytes[kPlayerRecordSize + offsetof(PlayerRecord, clearOnAbortFlag)] = 5;
  return bytes;
}

// The tests call this after StartDoorForTest, so that the door's start cannot replace the path or
// the record number set here.
void UseHostRecords(const ScratchDir& host) {
  host.write("PLAYER.DAT", TwoPlayerRecords());
  doorState.playerFilePath = host.file("PLAYER.DAT");
  dropInfo.recordNumber = 1;
}

bool OnScreen(const std::string& text) {
  return ScreenText().find(text) != std::string::npos;
}

struct NumberCase {
  const char* typed;
  int16_t intValue;
  int32_t longValue;
};

TEST(DoorInput, ReadIntAndLongConvert) {
  // The 16-bit result is the low half of the 32-bit one: 70000 - 65536 = 4464, and -32769 + 65536
  // = 32767. 3000000000 is beyond 2147483647, so both readings give 0. Unlike the drop file's
  // numbers, a leading $ means hexadecimal here.
  const NumberCase cases[] = {
      {" 42", 42, 42},      {"42x", 0, 0},
      {"", 0, 0},           {"$1F", 31, 31},
      {"$1f", 31, 31},      {"-5", -5, -5},
      {"+7", 7, 7},         {"70000", 4464, 70000},
      {"3000000000", 0, 0}, {"-32769", 32767, -32769},
  };
  for (const NumberCase& c : cases) {
    StartDoorForTest(false);
    // Typed twice because each of the two reads uses up a whole line.
    ScriptKeys({std::string(c.typed) + "\r", std::string(c.typed) + "\r"});
    // Starting from 99 shows that an invalid entry stores 0 and does not leave the variable as it
    // was.
    int16_t i = 99;
    int32_t l = 99;
    DoorReadInt(i);
    DoorReadLong(l);
    EXPECT_EQ(i, c.intValue) << c.typed;
    EXPECT_EQ(l, c.longValue) << c.typed;
  }
}

TEST(DoorInput, ReadLineEditsAndEchoes) {
  struct Case {
    const char* name;
    std::string typed;
    std::string text;
    std::string echo;
  };
  // A backspace sends back, blank, back to wipe the character, and sends nothing when the text is
  // empty. The control character's literal is split because "\x01b" would be read as one
  // hexadecimal escape.
  const Case cases[] = {
      {"plain", "abc\r", "abc", "abc\r\n"},
      {"backspaceOnEmpty", "\b\bab\r", "ab", "ab\r\n"},
      {"backspace", "abc\bd\r", "abd", "abc\b \bd\r\n"},
      {"controlBecomesDot",
       "a\x01"
       "b\r",
       "a.b", "a.b\r\n"},
      {"tabKept", "a\tb\r", "a\tb", "a\tb\r\n"},
      {"highByteBecomesDot", "\xE9\r", ".", ".\r\n"},
      {"colourCodeStoredAsTyped", "`4x\r", "`4x", "`4x\r\n"},
  };
  for (const Case& c : cases) {
    StartDoorForTest(true);
    for (char ch : c.typed) fakeLine.incoming.push_back(uint8_t(ch));
    // The old content must be replaced, not edited or appended to.
    std::string text = "old";
    DoorReadLine(text);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(fakeLine.sent, c.echo) << c.name;
  }
}

TEST(DoorInput, ReadLineRefusesTypingBeyondItsLength) {
  StartDoorForTest(true);
  // With room for 3, "def" is dropped without an echo. The backspace then removes "c", "x" takes
  // its place and "y" is refused again.
  for (char ch : std::string("abcdef\bxy\r")) fakeLine.incoming.push_back(uint8_t(ch));
  std::string text;
  DoorReadLine(text, 3);
  EXPECT_EQ(text, "abx");
  EXPECT_EQ(fakeLine.sent, "abc\b \bx\r\n");

  // Without a length argument the limit is 255, so 45 of the 300 characters are refused.
  StartDoorForTest(true);
  for (int i = 0; i < 300; ++i) fakeLine.incoming.push_back('q');
  fakeLine.incoming.push_back('\r');
  DoorReadLine(text);
  EXPECT_EQ(text.size(), 255u);
}

TEST(DoorInput, ReadKeyResetsTheLineCount) {
  StartDoorForTest(true);
  doorState.lineCount = 17;
  fakeLine.incoming.push_back('k');
  EXPECT_EQ(DoorReadKey(), 'k');
  EXPECT_EQ(doorState.lineCount, 1);
  EXPECT_TRUE(doorState.lastKeyRemote);
}

TEST(DoorInput, RemoteKeyWinsOverLocalInTheSamePoll) {
  StartDoorForTest(true);
  fakeLine.incoming.push_back('r');
  KeyboardPush('l');
  EXPECT_EQ(DoorReadKey(), 'r');
  EXPECT_TRUE(doorState.lastKeyRemote);
  EXPECT_EQ(DoorReadKey(), 'l');
  EXPECT_FALSE(doorState.lastKeyRemote);
}

TEST(DoorInput, PollKeyDoesNotWait) {
  StartDoorForTest(true);
  EXPECT_EQ(DoorPollKey(), 0);
  EXPECT_FALSE(DoorKeyWaiting());
  fakeLine.incoming.push_back('p');
  // Asking whether a key waits must not consume it: the poll that follows still gets 'p'.
  EXPECT_TRUE(DoorKeyWaiting());
  EXPECT_EQ(DoorPollKey(), 'p');
  EXPECT_TRUE(doorState.lastKeyRemote);
}

TEST(DoorInput, LineErrorIsReportedAndTheCharacterDelivered) {
  StartDoorForTest(true);
  // The error comes with 'x', which is still returned; 'y' is lost because the receive buffer is
  // flushed.
  fakeLine.incoming = {'x', 'y'};
  fakeLine.nextGetResult = kPortParityError;
  EXPECT_EQ(DoorReadKey(), 'x');
  EXPECT_EQ(fakeLine.inputFlushes, 1);
  EXPECT_TRUE(fakeLine.incoming.empty()) << "the receive buffer is emptied";
  EXPECT_TRUE(OnScreen("LineError"));
}

TEST(DoorInput, SysopKeysAreSwallowedAndTheWaitGoesOn) {
  StartDoorForTest(false);
  int32_t before = TimerSecondsLeft(doorState.timeLimitTimer);
  // F7 adds 120 seconds to the limit. The other two function keys change neither the timers nor
  // the wait, and 'a' is the first key returned.
  ScriptDoorKeys({SysopKey(kF7), SysopKey(0x3D), SysopKey(0x50), Sysop("a")});
  EXPECT_EQ(DoorReadKey(), 'a');
  EXPECT_NEAR(TimerSecondsLeft(doorState.timeLimitTimer), before + 120, 1);
  EXPECT_NEAR(TimerSecondsLeft(doorState.timeLeftTimer), before, 1) << "untouched by F7";
  ScriptDoorKeys({SysopKey(kF8), SysopKey(kF8), Sysop("b")});
  EXPECT_EQ(DoorReadKey(), 'b');
  // One F7 and two F8 add up to 120 - 2 * 120 = -120 seconds.
  EXPECT_NEAR(TimerSecondsLeft(doorState.timeLimitTimer), before - 120, 1);
}

TEST(DoorInput, F1SwitchesTheStatusLineAtOnce) {
  StartDoorForTest(false);
  dropInfo.firstName = "Ann";
  dropInfo.lastName = "Lee";
  ScriptDoorKeys({SysopKey(kF1), Sysop("a"), SysopKey(kF1), Sysop("b")});
  EXPECT_EQ(DoorReadKey(), 'a');
  EXPECT_EQ(doorState.statusMode, 2);
  EXPECT_EQ(ScreenRow(25).substr(0, 7), "F1 Help");
  EXPECT_EQ(DoorReadKey(), 'b');
  EXPECT_EQ(doorState.statusMode, 1);
  EXPECT_EQ(ScreenRow(25).substr(0, 7), "Ann Lee");
}

TEST(DoorInput, F2RunsOneChatAndTheWaitGetsThree) {
  StartDoorForTest(false);
  // The script holds one Escape. If the second F2 opened a nested chat, the Escape would end that
  // one and leave the outer chat waiting.
  ScriptDoorKeys({SysopKey(kF2), Sysop("hi"), SysopKey(kF2), Sysop("yo\x1b")});
  // A second chat inside the first would still be waiting when the script runs out.
  EXPECT_EQ(DoorReadKey(), 3);
  EXPECT_FALSE(doorState.inChat);
}

TEST(DoorInput, F10SendsTheCallerBackWithoutTheAbortSave) {
  ScratchDir host;
  StartDoorForTest(true);
  UseHostRecords(host);
  KeyboardPushExtended(kF10);
  EXPECT_EQ(ExitCodeOf([] { DoorReadKey(); }), 0);
  EXPECT_EQ(fakeLine.sent, "\r\nReturning TO BBS, please stAND-by....\r\n");
  // Leaving by F10 is an orderly return, so both flags must still be 5 in the file.
  EXPECT_EQ(host.read("PLAYER.DAT"), TwoPlayerRecords());
}

TEST(DoorInput, KeyboardTimeoutAfter180SecondsSavesTheRecord) {
  ScratchDir host;
  StartDoorForTest(true);
  UseHostRecords(host);
  int64_t start = ClockMsOfDay();
  EXPECT_EQ(ExitCodeOf([] { DoorReadKey(); }), 0);
  int64_t waited = ClockMsOfDay() - start;
  EXPECT_GE(waited, 180 * 1000);
  EXPECT_LE(waited, 182 * 1000);  // the timeout plus the one-second pause
  EXPECT_TRUE(OnScreen("Keyboard Timeout!"));
  EXPECT_EQ(fakeLine.sent, "") << "the message is for the sysop only";
  // An ending by timeout counts as an abort: the two flags go to 0 and every other byte of both
  // records stays.
  std::string expected = TwoPlayerRecords();
  expected[kPlayerRecordSize + offsetof(PlayerRecord, sleepsAtInn)] = 0;
  expected[kPlayerRecordSize + offsetof(PlayerRecord, clearOnAbortFlag)] = 0;
  EXPECT_EQ(host.read("PLAYER.DAT"), expected);
  EXPECT_FALSE(playerRecordLoaded);
}

TEST(DoorInput, SysopTypingDoesNotHoldOffTheKeyboardTimeout) {
  ScratchDir host;
  StartDoorForTest(true);
  UseHostRecords(host);
  // The sysop answers every prompt; the caller never types.
  EXPECT_EQ(ExitCodeOf([] {
              // Each read returns at once with the sysop's key, so no single wait is long. The
              // loop can end only if the caller's silence is counted across calls.
              for (;;) {
                KeyboardPush('s');
                DoorReadKey();
                AdvanceVirtualClock(1000);
              }
            }),
            0);
  EXPECT_TRUE(OnScreen("Keyboard Timeout!"));
}

TEST(DoorInput, CarrierLossAbortsWithTheRecordSaved) {
  ScratchDir host;
  StartDoorForTest(true);
  UseHostRecords(host);
  fakeLine.carrier = false;
  EXPECT_EQ(ExitCodeOf([] { DoorReadKey(); }), 0);
  EXPECT_TRUE(OnScreen("Carrier Dropped, returning TO BBS."));
  std::string saved = host.read("PLAYER.DAT");
  EXPECT_EQ(saved[kPlayerRecordSize + offsetof(PlayerRecord, sleepsAtInn)], 0);
  EXPECT_EQ(saved[kPlayerRecordSize + offsetof(PlayerRecord, clearOnAbortFlag)], 0);
}

TEST(DoorInput, LocalOnlyEndsOnlyByTheTimeLimit) {
  ScratchDir host;
  StartDoorForTest(false);
  UseHostRecords(host);
  // Restarted after the door's start to replace the limit set there. 600 seconds is well beyond
  // the 180-second keyboard timeout, so a timeout wrongly applied to local visits would end the
  // wait too early.
  TimerStartSeconds(doorState.timeLimitTimer, 600);
  int64_t start = ClockMsOfDay();
  EXPECT_EQ(ExitCodeOf([] { DoorReadKey(); }), 0);
  EXPECT_GE(ClockMsOfDay() - start, 600 * 1000) << "no keyboard time-out in local operation";
  EXPECT_TRUE(OnScreen("(*** Time limit exceeded ***)"));
}

TEST(DoorInput, F8BelowTwoMinutesEndsTheVisit) {
  ScratchDir host;
  StartDoorForTest(false);
  UseHostRecords(host);
  // 100 - 120 is below zero, so F8 uses up the limit at once. The check for under 5 seconds rules
  // out an ending by simply waiting out the 100.
  TimerStartSeconds(doorState.timeLimitTimer, 100);
  ScriptDoorKeys({SysopKey(kF8)});
  int64_t start = ClockMsOfDay();
  EXPECT_EQ(ExitCodeOf([] { DoorReadKey(); }), 0);
  EXPECT_LT(ClockMsOfDay() - start, 5000);
  EXPECT_TRUE(OnScreen("(*** Time limit exceeded ***)"));
}

}  // namespace
