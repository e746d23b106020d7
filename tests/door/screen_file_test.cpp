/*
 * Checks how DoorShowFile puts a text or ANSI file before the caller: which file a bare name
 * finds, when the display pauses, how keys hold or stop it, and where it ends. The ScreenFile
 * fixture starts a door with a caller and keeps the files in a scratch directory; Show runs one
 * display and returns the bytes it sent. Keys that a wait will need are scripted before the
 * display starts. A display that is not broken off by a control key ends by putting back the
 * colours that stood before it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "door/door.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"
#include "tests/support/harness.h"

namespace {

const std::string kPrompt = "[C]ontinue, <S>top, <N>on-Stop ? ";
// One backspace more than the prompt's 33 characters. The parentheses matter: with braces this
// would be a string of two characters, not 34 backspaces.
const std::string kPromptErase(34, '\b');
const std::string kEsc = "\x1b";

std::string NumberedLines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "L" + std::to_string(i) + "\r\n";
  return text;
}

int Count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

// The table tests also call SetUp themselves, to begin each row with a fresh door. It does not
// renew dir_, so a file written for one row stays until the next row writes the same name.
class ScreenFile : public ::testing::Test {
 protected:
  void SetUp() override { StartDoorForTest(true); }
  std::string Show(const std::string& name) {
    // Drops what the preparation sent, such as the sequence from DoorSetColors, so that the result
    // holds the display's own bytes.
    fakeLine.sent.clear();
    DoorShowFile(dir_.file(name));
    return fakeLine.sent;
  }
  ScratchDir dir_;
};

TEST_F(ScreenFile, PlainTextPausesAfterEveryTwentyThirdLine) {
  dir_.write("plain.asc", NumberedLines(50));
  ScriptDoorKeys({Caller("c"), Caller("c")});
  std::string sent = Show("plain.asc");
  std::string pause = kPrompt + kPromptErase;
  EXPECT_EQ(sent, NumberedLines(23) + pause + NumberedLines(46).substr(NumberedLines(23).size()) +
                      pause + NumberedLines(50).substr(NumberedLines(46).size()) + kEsc +
                      "[0;37;40m");
  EXPECT_TRUE(doorState.pagingEnabled);
}

TEST_F(ScreenFile, PromptAnswers) {
  struct Case {
    const char* answer;
    int prompts;
    bool allLines;
  };
  // N shows the rest without another prompt and S stops at the first. Return goes on like C, so 50
  // lines bring two prompts; that row alone needs the second scripted key.
  for (const Case& c : {Case{"N", 1, true}, Case{"n", 1, true}, Case{"S", 1, false},
                        Case{"s", 1, false}, Case{"\r", 2, true}}) {
    SetUp();
    dir_.write("plain.asc", NumberedLines(50));
    ScriptDoorKeys({Caller(c.answer), Caller("c")});
    std::string sent = Show("plain.asc");
    EXPECT_EQ(Count(sent, kPrompt), c.prompts) << c.answer;
    EXPECT_EQ(sent.find("L50\r\n") != std::string::npos, c.allLines) << c.answer;
    if (!c.allLines) {
      // Stopping at the prompt still erases it and puts the colours back, unlike a break by Ctrl-C
      // or Ctrl-K.
      EXPECT_EQ(sent, NumberedLines(23) + kPrompt + kPromptErase + kEsc + "[0;37;40m");
    }
  }
}

TEST_F(ScreenFile, AnsiFoundByTheSearchIsNeverPaged) {
  dir_.write("art.ans", NumberedLines(50));
  ScriptDoorKeys({});  // any wait would end the run
  EXPECT_EQ(Show("art"), NumberedLines(50) + kEsc + "[0;37;40m");
  // The same file is found although the extension is written in the other case, and its 50 lines
  // now bring two pauses.
  ScriptDoorKeys({Caller("c"), Caller("c")});
  EXPECT_EQ(Count(Show("art.ANS"), kPrompt), 2) << "named with its extension it is paged";
}

TEST_F(ScreenFile, PlainTextFoundByTheSearchIsPaged) {
  StartDoorForTest(true, 1);
  dir_.write("text.asc", NumberedLines(30));
  ScriptDoorKeys({Caller("c")});
  EXPECT_EQ(Count(Show("text"), kPrompt), 1);
}

// The search tries the ANSI file first, then the plain text, then the bare name. Display mode 1
// passes over the ANSI file, so with nothing else there the file counts as missing.
TEST_F(ScreenFile, ExtensionSearchFollowsTheDisplayMode) {
  struct Case {
    uint8_t displayMode;
    bool ansi, ascii, bare;
    const char* shown;  // the file's content, or nullptr for the missing message
  };
  const Case cases[] = {
      {3, true, true, true, "ansi"},     {3, false, true, true, "ascii"},
      {3, false, false, true, "bare"},   {1, true, false, false, nullptr},
      {1, true, false, true, "bare"},    {2, true, true, false, "ansi"},
      {3, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    // A new directory for each row, since a file left by an earlier row could be found by the
    // search.
    ScratchDir dir;
    if (c.ansi) dir.write("PIC.ANS", "ansi");
    if (c.ascii) dir.write("pic.asc", "ascii");
    if (c.bare) dir.write("pic", "bare");
    StartDoorForTest(true, c.displayMode);
    DoorShowFile(dir.file("pic"));
    std::string expected = c.shown
                               ? std::string(c.shown)
                               : "File " + dir.file("pic") + " missing - please inform sysop\r\n";
    // Compares the beginning alone, because a shown file is followed by the colour sequence and
    // the missing message is not.
    EXPECT_EQ(fakeLine.sent.substr(0, expected.size()), expected)
        << int(c.displayMode) << c.ansi << c.ascii << c.bare;
  }
}

TEST_F(ScreenFile, MissingNamedFileIsReported) {
  std::string name = dir_.file("nothere.ans");
  EXPECT_EQ(Show("nothere.ans"), "File " + name + " missing - please inform sysop\r\n");
  EXPECT_TRUE(doorState.pagingEnabled);
}

TEST_F(ScreenFile, CallerKeysBreakOffOrHoldTheDisplay) {
  struct Case {
    const char* name;
    std::string typedFirst;  // waiting before the display starts
    std::string typedLater;  // typed while the display is held
    bool whole;
  };
  const Case cases[] = {
      {"ctrlC", "\x03", "", false},        {"ctrlK", "\x0b", "", false},
      {"ctrlSThenKey", "\x13", "x", true}, {"ctrlSThenCtrlK", "\x13", "\x0b", false},
      {"otherKey", "q", "", true},
  };
  for (const Case& c : cases) {
    SetUp();
    dir_.write("show.ans", "`1hello\r\nworld\r\n");
    for (char ch : c.typedFirst) fakeLine.incoming.push_back(uint8_t(ch));
    // With an empty script the display must get by without waiting. In the two Ctrl-S rows the
    // scripted key ends the hold: x lets the display go on, Ctrl-K breaks it off.
    ScriptDoorKeys(c.typedLater.empty() ? std::vector<DoorKeyStep>{}
                                        : std::vector<DoorKeyStep>{Caller(c.typedLater)});
    DoorSetColors(14, 1);
    std::string sent = Show("show.ans");
    if (c.whole) {
      // The file's `1 goes out as it stands: colour codes are not translated in a shown file.
      EXPECT_EQ(sent, "`1hello\r\nworld\r\n" + kEsc + "[1;33;44m") << c.name;
      EXPECT_EQ(fakeLine.outputFlushes, 0) << c.name;
    } else {
      EXPECT_EQ(sent, "\r\n") << c.name << ": one empty line, colours not restored";
      EXPECT_EQ(fakeLine.outputFlushes, 1) << c.name;
    }
    EXPECT_TRUE(doorState.pagingEnabled) << c.name;
  }
}

// A SAUCE record as ANSI art carries it after the end-of-file byte: a comment block, then
// 128 bytes of title, author and binary fields.
std::string SauceTail() {
  std::string tail = "COMNTdrawn for the dust mile, not for the caller";
  std::string record = "SAUCE00Dust Mile                          Gorvald";
  record.resize(128, '\0');
  // A form feed, which would clear the screen of many terminals if it were sent.
  record[100] = '\x0c';  // binary fields may hold any byte
  return tail + record;
}

TEST_F(ScreenFile, EndOfFileByteEndsTheDisplay) {
  const std::string art = kEsc + "[1;33mDust Mile\r\n" + kEsc + "[0;32m\xb0\xb1\xb2\xdb\r\n";
  // The first end-of-file byte decides and is not sent itself. When it opens the file nothing is
  // shown, yet the colours are still put back.
  const struct {
    const char* name;
    std::string file;
    std::string shown;
  } cases[] = {
      {"art with a SAUCE record", art + "\x1a" + SauceTail(), art},
      {"the byte at the very end", art + "\x1a", art},
      {"the byte first", "\x1a" + art, ""},
      {"text after the byte", "shown\r\n\x1ahidden\r\n\x1a", "shown\r\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    dir_.write("art.ans", c.file);
    ScriptDoorKeys({});  // any wait would end the run
    DoorSetColors(14, 1);
    EXPECT_EQ(Show("art"), c.shown + kEsc + "[1;33;44m") << c.name;
    EXPECT_EQ(ScreenText().find("SAUCE"), std::string::npos) << c.name;
    EXPECT_EQ(ScreenText().find("hidden"), std::string::npos) << c.name;
    EXPECT_TRUE(doorState.pagingEnabled) << c.name;
  }
}

// Real art: the caller gets each file up to its first end-of-file byte, and nothing after.
TEST_F(ScreenFile, ArtFilesEndAtTheirEndOfFileByte) {
  const std::string dir = SharedTestData("ansi");
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no shared ANSI test data at " << dir;
  int withMark = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t mark = bytes.find('\x1a');
    if (mark == std::string::npos) continue;
    SCOPED_TRACE(entry.path().filename().string());
    SetUp();
    dir_.write("art.ans", bytes);
    ScriptDoorKeys({});
    const std::string sent = Show("art");
    // The closing ESC [0;37;40m is ten bytes long.
    EXPECT_EQ(sent.size(), mark + 10);
    EXPECT_TRUE(sent == bytes.substr(0, mark) + kEsc + "[0;37;40m");
    ++withMark;
  }
  // Without this the test would pass even if no file held the byte and nothing had been compared.
  EXPECT_GT(withMark, 0);
}

TEST_F(ScreenFile, LocalOnlyShowsOnTheLocalScreen) {
  StartDoorForTest(false);
  dir_.write("local.ans", "\x1b[2Jhello\r\n\x1b[1;31mred");
  DoorShowFile(dir_.file("local.ans"));
  EXPECT_EQ(ScreenRow(1), "hello");
  EXPECT_EQ(ScreenRow(2), "red");
  // Bright red, 1;31 in the file, is PC colour 12 on black.
  EXPECT_EQ(ScreenAttr(1, 2), 0x0C);
  EXPECT_EQ(VideoGetAttr(), 0x07) << "colours put back after the display";
}

}  // namespace
