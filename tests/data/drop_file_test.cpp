/*
 * Checks the round trip of the host's drop file. A test writes INFO.1 into a scratch host
 * directory, lets ReadDropFile parse it into the global dropInfo, and compares the fields.
 * WriteDropFile then puts dropInfo back as a fourteen-line file in the current directory, which
 * the fixture points at a second scratch directory, so the host's copy and the written one can be
 * told apart. Reads go through ExitCodeOf, because a failed read ends the program instead of
 * returning. A last test covers the choice of text mode.
 */
#include "data/drop_file.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "door/door.h"
#include "main/main.h"
#include "platform/host/program.h"
#include "platform/pc/video.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/machine_rig.h"

namespace {

class DropFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MachineReset(TestBoard());
    ModuleStateReset();
    InstallExitTrap();
    UseVirtualClock(12 * 3600 * 1000);
    // Set after ModuleStateReset, so that the reset cannot undo the node text and the path that
    // the reads and writes depend on.
    doorState.nodeText = "1";
    doorState.dropFilePath = host.path() + "/INFO.1";
  }
  // Reads the drop file; the exit code when that ended the program, or kProgramWentOn.
  int Read(const std::string& bytes) {
    host.write("INFO.1", bytes);
    return ExitCodeOf(ReadDropFile);
  }
  ScratchDir host;
  ScratchDir work;
  // Declared after work because members are built in order and destroyed in reverse: the directory
  // must exist before it is entered and must be left before it is removed.
  WorkingDir cwd{work.path()};
};

TEST_F(DropFileTest, ReadsTheFourteenLines) {
  ASSERT_EQ(Read(DosText({"12", "2", "RIP YES", "FAIRY YES", "45", "secret", "Wendel", "Crow", "2",
                          "19200", "-7", "FOSSIL", "the host's own line", "CLEAN MODE ON"})),
            kProgramWentOn);
  EXPECT_EQ(dropInfo.recordNumber, 12);
  EXPECT_EQ(dropInfo.displayMode, 2);
  EXPECT_TRUE(dropInfo.ripEnabled);
  EXPECT_TRUE(dropInfo.fairyEnabled);
  EXPECT_EQ(dropInfo.minutesLeft, 45);
  EXPECT_EQ(dropInfo.passText, "secret");
  EXPECT_EQ(dropInfo.firstName, "Wendel");
  EXPECT_EQ(dropInfo.lastName, "Crow");
  EXPECT_EQ(dropInfo.commPort, 2);
  EXPECT_EQ(dropInfo.baudRate, 19200);
  EXPECT_EQ(dropInfo.passNumber, -7);
  EXPECT_TRUE(dropInfo.useFossil);
  EXPECT_EQ(dropInfo.hostStatusLine, "the host's own line");
  EXPECT_TRUE(dropInfo.cleanMode);
  EXPECT_TRUE(doorState.dropFileRead);
}

TEST_F(DropFileTest, ConvertsEachLineByItsOwnRules) {
  struct Case {
    int line;  // 1-based
    const char* text;
    std::function<int64_t()> field;
    int64_t expected;
  };
  // Each getter widens its field to int64_t, so fields of different widths and signs share one
  // expected column.
  auto commPort = [] { return int64_t(dropInfo.commPort); };
  auto record = [] { return int64_t(dropInfo.recordNumber); };
  auto minutes = [] { return int64_t(dropInfo.minutesLeft); };
  auto baud = [] { return int64_t(dropInfo.baudRate); };
  auto rip = [] { return int64_t(dropInfo.ripEnabled); };
  auto fossil = [] { return int64_t(dropInfo.useFossil); };
  auto clean = [] { return int64_t(dropInfo.cleanMode); };
  // Numbers that fit 32 bits are cut to the width of their field: 257 - 256 = 1 for the port,
  // 70000 - 65536 = 4464 for the minutes, and -1 becomes 65535 in the unsigned record number. Text
  // that is no number gives 0.
  const Case cases[] = {
      {9, "257", commPort, 1},       // low bits kept
      {9, "  3", commPort, 3},       // leading blanks
      {9, "3 ", commPort, 0},        // a trailing blank spoils the number
      {9, "", commPort, 0},          //
      {9, "COM1", commPort, 0},      //
      {1, "-1", record, 65535},      //
      {1, "+4", record, 4},          //
      {5, "-30", minutes, -30},      //
      {5, "70000", minutes, 4464},   //
      {10, "99999999999", baud, 0},  // beyond 32 bits
      {10, "$2400", baud, 0},        // decimal only
      {3, "rip yes", rip, 0},        // flags compare the whole line exactly
      {3, "RIP YES ", rip, 0},       //
      {12, "fossil", fossil, 0},     //
      {14, "CLEAN MODE ON", clean, 1},
  };
  for (const Case& c : cases) {
    // Starts from a complete set of lines and spoils one. dropInfo is not cleared between cases,
    // so the 0 expected after the port was 3 must come from the new read.
    std::vector<std::string> lines = LocalDropLines(1);
    lines[c.line - 1] = c.text;
    ASSERT_EQ(Read(DosText(lines)), kProgramWentOn);
    EXPECT_EQ(c.field(), c.expected) << "line " << c.line << " \"" << c.text << "\"";
  }
}

TEST_F(DropFileTest, ATenLineFileReadsTheRestAsEmptyAndIsWrittenBackWhole) {
  std::vector<std::string> lines = LocalDropLines(4, 30);
  lines.resize(10);
  lines[2] = "rip yes";
  ASSERT_EQ(Read(DosText(lines)), kProgramWentOn);
  EXPECT_EQ(dropInfo.passNumber, 0);
  EXPECT_FALSE(dropInfo.useFossil);
  EXPECT_EQ(dropInfo.hostStatusLine, "");
  EXPECT_FALSE(dropInfo.cleanMode);
  EXPECT_FALSE(dropInfo.ripEnabled);

  WriteDropFile(dropInfo, 17);
  // The minutes come from the argument, 17, and the flag lines are rebuilt from the parsed values:
  // "rip yes" did not match, so it goes out as RIP NO.
  EXPECT_EQ(work.read("INFO.1"),
            DosText({"4", "3", "RIP NO", "FAIRY YES", "17", "pass", "Wendel", "Crow", "0", "0", "0",
                     "INTERNAL", "", "CLEAN MODE OFF"}));
  EXPECT_EQ(host.read("INFO.1"), DosText(lines));  // the host's own file keeps its values
}

TEST_F(DropFileTest, WritesUnderTheNodeTextAsTyped) {
  ASSERT_EQ(Read(DosText(LocalDropLines(65535))), kProgramWentOn);
  // Changed after the read, so it affects the name written, INFO.01, but not the file that was
  // read.
  doorState.nodeText = "01";
  // 200 does not fit a signed byte, so the port must be printed as unsigned; 65535 does the same
  // for the 16-bit record number.
  dropInfo.commPort = 200;
  WriteDropFile(dropInfo, -5);
  std::vector<std::string> lines = DosLines(work.read("INFO.01"));
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "65535");
  EXPECT_EQ(lines[4], "-5");
  EXPECT_EQ(lines[8], "200");
  EXPECT_FALSE(work.exists("INFO.1"));
}

TEST_F(DropFileTest, AMissingFileEndsTheProgramAndNothingIsWrittenBack) {
  std::remove(host.file("INFO.1").c_str());
  EXPECT_EQ(ExitCodeOf(ReadDropFile), kExitDropFileUnreadable);
  EXPECT_NE(ScreenText().find("The INFO.* file was ** NOT ** found!!!"), std::string::npos);
  EXPECT_FALSE(doorState.dropFileRead);
  // After a failed read there are no host values to pass on, so the call must leave the working
  // directory without a drop file.
  WriteDropFile(dropInfo, 10);
  EXPECT_FALSE(work.exists("INFO.1"));
}

TEST(SelectTextModeTest, KeepsBlackAndWhiteOtherwiseColour) {
  MachineRig rig;
  // Pairs of the mode before the call and the mode after it: 7 is turned into 2, while 2 and 3
  // stay.
  const int cases[][2] = {{2, 2}, {7, 2}, {3, 3}};
  for (const auto& c : cases) {
    VideoReset();
    VideoSetMode(uint8_t(c[0]));
    SelectTextMode();
    EXPECT_EQ(VideoGetMode(), c[1]) << c[0];
  }
}

}  // namespace
