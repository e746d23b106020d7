#include "data/config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "door/door.h"
#include "main/main.h"
#include "platform/host/clock.h"
#include "platform/host/program.h"
#include "platform/pc/speaker.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/machine_rig.h"
#include "transport/port.h"

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MachineReset(TestBoard());
    ModuleStateReset();
    InstallExitTrap();
    UseVirtualClock(12 * 3600 * 1000);
    doorState.moduleDir = dir.path() + "/";
  }
  // Reads the given kragrace.cfg; returns the exit code when the reading ended the
  // program, or kProgramWentOn when it returned.
  int Read(const std::string& bytes) {
    dir.write("kragrace.cfg", bytes);
    return ExitCodeOf(ReadModuleConfig);
  }
  ScratchDir dir;
};

struct ConfigCase {
  const char* bytes;
  int laneCount;
  int napLimit;
  bool horseSales;
};

TEST_F(ConfigTest, FillsTheConfigurationFromTheFourLines) {
  const ConfigCase cases[] = {
      {"8\r\n1\r\n0\r\nE\r\n", 8, 1, true},
      {"264\r\n300\r\n-32768\r\ne\r\n", 8, 44, true},  // numbers kept modulo 256
      {"3\r\n0\r\n99999\r\nEnabled\r\n", 3, 0, true},  // a word beginning with E
      {"3\r\n0\r\n0\r\n E\r\n", 3, 0, false},          // a blank before the letter
      {"3\r\n0\r\n0\r\nx\r\n", 3, 0, false},
      {"3\r\n0\r\n0\r\n\r\nE\r\n", 3, 0, false},             // empty fourth line
      {"3\r\n0\r\n0\r\n", 3, 0, false},                      // no fourth line
      {"\r\n\t 5 lanes\r\n\r\n  2\n7 junk\nE", 5, 2, true},  // blanks and empty lines skipped
      {"6", 6, 0, false},  // the file ends before the other numbers
      {"-1\r\n+2\r\n0\r\nE\r\n", 255, 2, true},
  };
  for (const ConfigCase& c : cases) {
    moduleConfig = ModuleConfig{};
    EXPECT_EQ(Read(c.bytes), kProgramWentOn) << c.bytes;
    EXPECT_EQ(moduleConfig.laneCount, c.laneCount) << c.bytes;
    EXPECT_EQ(moduleConfig.napLimit, c.napLimit) << c.bytes;
    EXPECT_EQ(moduleConfig.horseSalesEnabled, c.horseSales) << c.bytes;
    EXPECT_FALSE(configMissing);
  }
}

TEST_F(ConfigTest, AWordThatIsNotADecimalNumberIsFatal) {
  const char* cases[] = {
      "8x\r\n1\r\n0\r\nE\r\n",  "8\r\nx1\r\n0\r\nE\r\n",
      "8\r\n1\r\n3.5\r\nE\r\n",  // the ignored third number is still read
      "$10\r\n1\r\n0\r\nE\r\n", "99999999999\r\n1\r\n0\r\nE\r\n",
  };
  for (const char* bytes : cases) EXPECT_EQ(Read(bytes), 106) << bytes;
}

// The door started for a caller at the console, as the main program has it when it reads
// the configuration.
class ConfigAlarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::remove(visit.module.file("kragrace.cfg").c_str());
    MachineReset(TestBoard());
    ModuleStateReset();
    InstallExitTrap();
    UseVirtualClock(12 * 3600 * 1000);
    words = {visit.module.path() + "/kragrace", "1", visit.host.path() + "/"};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ProgramSetArgs(int(words.size()), argv.data());
    ProgramSetPath(words[0]);
    TransportStartup();
    doorState.moduleTitle = "Gorvald Tusk's Dust Mile 2.00 Alpha Build 5";
    doorState.moduleVersion = "2.00beta";
    DoorInit();
  }
  LocalVisit visit;
  std::vector<std::string> words;
  std::vector<char*> argv;
};

TEST_F(ConfigAlarmTest, MissingFileSoundsTheAlarmAndLeavesANote) {
  int64_t start = ClockMsOfDay();
  uint32_t tonesBefore = SpeakerToneCount();
  ReadModuleConfig();
  EXPECT_TRUE(configMissing);
  EXPECT_EQ(ClockMsOfDay() - start, 1500 + 25 * (500 + 600));
  EXPECT_EQ(SpeakerToneCount() - tonesBefore, 1u + 25 * 2);
  EXPECT_EQ(SpeakerCurrentTone(), 0);

  std::string screen = ScreenText();
  EXPECT_NE(screen.find("TO SYSOP: You Must Run Config.Exe\n"
                        "to setup Gorvald Tusk's Dust Mile.\n"),
            std::string::npos);
  // The stars and the following text share one line (the local screen does not wrap, so
  // the line's end is cut there).
  const std::string stars = "Please Wait...  Sounding Alarm For Sysop To Come the Computer\n" +
                            std::string(25, '*') + "You may not play this IGM until sysop has ran";
  std::size_t at = screen.find(stars);
  ASSERT_NE(at, std::string::npos) << screen;
  EXPECT_NE(screen.find("\nbut Please leave the Sysop a Note about to run Config.exe for\n"
                        "Gorvald Tusk's Dust Mile Version 2.00beta.\n"
                        "Thank You,\n"
                        "    -- The KragRace developers\n",
                        at),
            std::string::npos)
      << screen;
  EXPECT_EQ(visit.host.read("lognow.txt"),
            "host log\r\n"
            "Gorvald Tusk's Dust Mile Error. Please Tell Sysop run Config.Exe\r\n"
            "for Gorvald Tusk's Dust Mile Version 2.00beta.\r\n"
            "Thank You,\r\n"
            "    -- The KragRace developers\r\n");
}

TEST_F(ConfigAlarmTest, MissingAlarmLogIsFatalAfterTheAlarm) {
  std::remove(visit.host.file("lognow.txt").c_str());
  uint32_t tonesBefore = SpeakerToneCount();
  EXPECT_EQ(ExitCodeOf(ReadModuleConfig), 2);
  EXPECT_EQ(SpeakerToneCount() - tonesBefore, 51u);
  EXPECT_FALSE(visit.host.exists("lognow.txt"));
}

}  // namespace
