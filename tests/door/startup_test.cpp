/*
 * Takes the door through its whole start and end: command line, drop file, port, banner and time
 * limits, then the shutdown that writes the drop file back. The DoorStartup fixture supplies the
 * directories and a fresh machine; Init and InitWith run DoorInit under ExitCodeOf, so an early
 * ending comes back as an exit code instead of ending the test program. Tests with a caller attach
 * a UART or FOSSIL on an in-memory wire first, because DoorInit opens the port, and then run the
 * machine to let the bytes travel.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "data/drop_file.h"
#include "data/player_record.h"
#include "door/door.h"
#include "main/main.h"
#include "platform/host/clock.h"
#include "platform/host/console.h"
#include "platform/host/program.h"
#include "platform/host/wire.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"
#include "tests/support/drivers_rig.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"
#include "transport/port.h"
#include "transport/timers.h"

namespace {

std::string DropFileText(int displayMode, int minutes, int commPort) {
  const std::string lines[] = {"0",
                               std::to_string(displayMode),
                               "RIP NO",
                               "FAIRY NO",
                               std::to_string(minutes),
                               "pass",
                               "Ann",
                               "Lee",
                               std::to_string(commPort),
                               "2400",
                               "0",
                               "INTERNAL",
                               "host status",
                               "CLEAN MODE OFF"};
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::string Line(const std::string& text, int number) {
  std::size_t start = 0;
  for (int i = 1; i < number; ++i) start = text.find("\r\n", start) + 2;
  return text.substr(start, text.find("\r\n", start) - start);
}

// One start of the module: a host directory with the drop file, and a working directory
// (the current directory while the test runs) where the drop file is written back.
class DoorStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    char buffer[4096];
    oldCwd_ = getcwd(buffer, sizeof(buffer)) ? buffer : "/";
    ASSERT_EQ(chdir(work_.path().c_str()), 0);
    Restart();
  }
  // The table test calls this between rows as well, because a finished DoorInit leaves timers,
  // door state and an exit handler behind.
  void Restart() {
    MachineReset(TestBoard());
    ModuleStateReset();
    InstallExitTrap();
    // Noon, in milliseconds. The clock is virtual, so the differences the tests take measure the
    // waits of the code under test and cost no real time.
    UseVirtualClock(12 * 3600 * 1000);
    ConsoleSetHeadless();
    TransportStartup();
    doorState.moduleTitle = "Test Title";
    doorState.moduleVersion = "9.9";
  }
  void TearDown() override {
    MachineReset(TestBoard());  // the devices and wires a test attached go with the machine
    ProgramReset();
    // The current directory belongs to the whole process, so the tests that run later would
    // inherit a wrong one.
    if (chdir(oldCwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << oldCwd_;
  }

  // DoorInit with the command line `kragrace args...`; the exit code, or kProgramWentOn when
  // it returned.
  int Init(const std::vector<std::string>& args) {
    words_ = {module_.path() + "/kragrace"};
    words_.insert(words_.end(), args.begin(), args.end());
    argv_.clear();
    // The pointers lead into the strings of words_, so that list must be complete first: growing
    // it could move them. Both lists are members, which keeps the pointers valid after Init
    // returns.
    for (std::string& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
    ProgramSetArgs(int(words_.size()), argv_.data());
    ProgramSetPath(module_.path() + "/kragrace");
    return ExitCodeOf(DoorInit);
  }
  int InitWith(const std::string& dropFile, const std::string& node = "1") {
    host_.write("INFO." + node, dropFile);
    return Init({node, host_.path()});
  }

  // Kept apart so that a file in the wrong place is noticed: the host's INFO file lies in host_,
  // the rewritten one appears in work_, and module_ lends the program its path.
  ScratchDir host_, work_, module_;

 private:
  std::string oldCwd_;
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

TEST_F(DoorStartup, PathsComeFromTheCommandLine) {
  ASSERT_EQ(InitWith(DropFileText(3, 60, 0)), kProgramWentOn);
  EXPECT_EQ(doorState.moduleDir, module_.path() + "/");
  EXPECT_EQ(doorState.nodeText, "1");
  EXPECT_EQ(doorState.hostDir, host_.path() + "/");
  EXPECT_EQ(doorState.playerFilePath, host_.path() + "/PLAYER.DAT");
  EXPECT_EQ(doorState.dropFilePath, host_.path() + "/INFO.1");
  EXPECT_TRUE(doorState.localOnly);
  EXPECT_EQ(doorState.commName, "UART");
}

TEST_F(DoorStartup, MissingParametersGiveTheUsageText) {
  int64_t start = ClockMsOfDay();
  EXPECT_EQ(Init({"1"}), kExitUsage);
  EXPECT_EQ(ClockMsOfDay() - start, 1500);
  EXPECT_EQ(ScreenRow(1), "**** One or more of the required param strings are missing!!!! ****");
  EXPECT_EQ(ScreenRow(2), "Make sure the following lines are in your 3RDPARTY.DAT file.");
  EXPECT_EQ(ScreenRow(3), "Proper usage for this file is :");
  EXPECT_EQ(ScreenRow(4), "Test Title * C:\\KRAGs\\Directory");
  EXPECT_FALSE(work_.exists("INFO.1"));
  ASSERT_EQ(ProgramSysopLines().size(), 1u);
  EXPECT_NE(ProgramSysopLines()[0].find("usage: kragrace <node> <hostdir>"), std::string::npos);
}

TEST_F(DoorStartup, NodeThatIsNotANumberEndsWithoutAScreen) {
  host_.write("INFO.x", DropFileText(3, 60, 0));
  EXPECT_EQ(Init({"x", host_.path()}), kExitNodeNotANumber);
  // The text of an empty screen still holds its line ends, so a character other than a newline
  // would mean that something was shown.
  EXPECT_EQ(ScreenText().find_first_not_of("\n"), std::string::npos);
  EXPECT_FALSE(work_.exists("INFO.x")) << "no shutdown before the exit handler exists";
}

TEST_F(DoorStartup, UnreadableDropFileIsNeverWrittenBack) {
  int64_t start = ClockMsOfDay();
  EXPECT_EQ(Init({"1", host_.path()}), kExitDropFileUnreadable);
  EXPECT_EQ(ClockMsOfDay() - start, 1500);
  EXPECT_FALSE(work_.exists("INFO.1"));
  EXPECT_FALSE(host_.exists("INFO.1"));
}

TEST_F(DoorStartup, DropFileMissingTellsTheSysopWhichFileAndFolder) {
  // DropFileMissing is called without DoorInit here, so the node and folder that its message names
  // are set by hand.
  doorState.nodeText = "4";
  doorState.hostDir = "/srv/krag/";
  EXPECT_EQ(ExitCodeOf(DropFileMissing), kExitDropFileUnreadable);
  EXPECT_EQ(ScreenRow(1), "The INFO.* file was ** NOT ** found!!!");
  ASSERT_EQ(ProgramSysopLines().size(), 1u);
  EXPECT_NE(ProgramSysopLines()[0].find("cannot read the drop file INFO.4 in /srv/krag/"),
            std::string::npos)
      << ProgramSysopLines()[0];
  // Once the drop file was read, the failure is its write into the current folder.
  doorState.dropFileRead = true;
  EXPECT_EQ(ExitCodeOf(DropFileMissing), kExitDropFileUnwritable);
  ASSERT_EQ(ProgramSysopLines().size(), 2u);
  EXPECT_NE(ProgramSysopLines()[1].find("cannot write the drop file INFO.4 back into " +
                                        work_.path() + "/ (the current folder)"),
            std::string::npos)
      << ProgramSysopLines()[1];
}

TEST_F(DoorStartup, ComPortOutsideTheRangeEndsThroughShutdown) {
  int64_t start = ClockMsOfDay();
  // The port number is checked once the drop file has been read and the exit handler stands, so
  // this ending, unlike that for a bad node, leaves INFO.1 in the working directory.
  EXPECT_EQ(InitWith(DropFileText(3, 60, 9)), kExitComPortOutOfRange);
  EXPECT_EQ(ClockMsOfDay() - start, 0) << "ended before the banner";
  EXPECT_TRUE(work_.exists("INFO.1")) << "the exit handler's shutdown rewrote the drop file";
  ASSERT_EQ(ProgramSysopLines().size(), 1u);
  EXPECT_NE(ProgramSysopLines()[0].find("the drop file " + host_.path() +
                                        "/INFO.1 names COM port 9 on line 9"),
            std::string::npos)
      << ProgramSysopLines()[0];
}

TEST_F(DoorStartup, PortThatCannotBeOpenedEndsTheVisit) {
  // COM1 has nothing connected, so opening it fails (the screen is cleared again by the
  // shutdown that follows the message).
  unsetenv("KRAGRACE_COM1");
  int64_t start = ClockMsOfDay();
  EXPECT_EQ(InitWith(DropFileText(3, 60, 1)), kExitComPortUnusable);
  EXPECT_EQ(ClockMsOfDay() - start, 0) << "ended before the banner";
  EXPECT_EQ(doorState.port, nullptr);
  EXPECT_TRUE(work_.exists("INFO.1"));
  ASSERT_EQ(ProgramSysopLines().size(), 1u);
  EXPECT_NE(ProgramSysopLines()[0].find("names COM1, but KRAGRACE_COM1 is not set"),
            std::string::npos)
      << ProgramSysopLines()[0];
}

TEST_F(DoorStartup, MinutesLeftSetTheTimeLimit) {
  struct Case {
    int minutes;
    int32_t seconds;
  };
  // A day is the upper limit: 2000 minutes are cut to 1440, which is 86400 seconds, and -1 gives
  // the full day as well. Below that the minutes count as they are, 90 * 60 = 5400.
  for (const Case& c : {Case{2000, 86400}, Case{90, 5400}, Case{1440, 86400}, Case{-1, 86400}}) {
    Restart();
    ASSERT_EQ(InitWith(DropFileText(3, c.minutes, 0)), kProgramWentOn) << c.minutes;
    EXPECT_NEAR(TimerSecondsLeft(doorState.timeLimitTimer), c.seconds, 1) << c.minutes;
    EXPECT_NEAR(TimerSecondsLeft(doorState.timeLeftTimer), c.seconds, 1) << c.minutes;
  }
}

TEST_F(DoorStartup, LocalVisitRunsInDisplayModeThreeWithoutColour) {
  ASSERT_EQ(InitWith(DropFileText(1, 60, 0)), kProgramWentOn);
  EXPECT_TRUE(doorState.localOnly);
  EXPECT_EQ(doorState.displayMode, 3);
  EXPECT_FALSE(doorState.colourEnabled);
  DoorShutdown();
  EXPECT_EQ(Line(work_.read("INFO.1"), 2), "3");
  EXPECT_EQ(Line(host_.read("INFO.1"), 2), "1") << "the host's own file keeps its values";
}

TEST_F(DoorStartup, NodeZeroShowsAsNodeOne) {
  ASSERT_EQ(InitWith(DropFileText(3, 60, 0), "0"), kProgramWentOn);
  // The file name keeps the node as typed, 0; the number alone is raised to 1.
  EXPECT_EQ(doorState.dropFilePath, host_.path() + "/INFO.0");
  EXPECT_EQ(doorState.node, 1);
  std::string status = ScreenRow(25);
  EXPECT_NE(status.find("Node 1 Local"), std::string::npos) << status;
}

// The border is 35 columns wide with 33 between the corners, so a text passed to Bar needs exactly
// 33 characters to line up.
const std::string kTop = "\xDA" + std::string(33, '\xC4') + "\xBF";
const std::string kBottom = "\xC0" + std::string(33, '\xC4') + "\xD9";
std::string Bar(const std::string& text) {
  return "\xB3" + text + "\xB3";
}

TEST_F(DoorStartup, BannerBoxStandsAtColumnTwentyTwo) {
  ASSERT_EQ(InitWith(DropFileText(3, 60, 0)), kProgramWentOn);
  const std::string expected[] = {
      kTop,
      Bar("         Compiled using          "),
      Bar("   KragRace Door Layer Routines  "),
      Bar("          Version 1.00           "),
      Bar("   (C) 2026 KragRace developers  "),
      kBottom,
  };
  for (int row = 1; row <= 6; ++row) {
    EXPECT_EQ(ScreenRow(row), std::string(21, ' ') + expected[row - 1]) << row;
    EXPECT_EQ(ScreenAttr(22, row), 0x40) << "black on red";
  }
  EXPECT_EQ(ScreenRow(7), "");
  EXPECT_EQ(VideoGetAttr(), 0x0F) << "white on black after the banner";
}

// Plays the part of Windows on interrupt 2Fh: a call with AX 1600h asks whether enhanced mode is
// running, and the version in AL says yes. Other calls on 2Fh are declined, so this handler
// answers nothing but that question.
ServiceCall AnswerWindows(Registers& regs) {
  if (regs.ax != 0x1600) return ServiceCall::NotAnswered;
  regs.setAl(0x03);  // enhanced mode 3.x
  return ServiceCall::Answered;
}

TEST_F(DoorStartup, WindowsIsNamedInTheBanner) {
  MachineSetService(0x2F, AnswerWindows);
  ASSERT_EQ(InitWith(DropFileText(3, 60, 0)), kProgramWentOn);
  EXPECT_TRUE(doorState.windowsFound);
  EXPECT_EQ(doorState.multitasker, MultitaskerKind::Windows);
  // The added line takes row 6, where the bottom border stands otherwise, and moves the border to
  // row 7.
  EXPECT_EQ(ScreenRow(6), std::string(21, ' ') + Bar("      Running under Windows      "));
  EXPECT_EQ(ScreenRow(7), std::string(21, ' ') + kBottom);
}

TEST_F(DoorStartup, PlainDosFiveFindsNoMultitasker) {
  DetectMultitasker();
  EXPECT_FALSE(doorState.os2Found || doorState.windowsFound || doorState.desqviewFound);
  EXPECT_EQ(doorState.multitasker, MultitaskerKind::Dos5);
}

TEST_F(DoorStartup, ShutdownWritesTheUntouchedRemainingMinutesOnce) {
  ASSERT_EQ(InitWith(DropFileText(3, 30, 0)), kProgramWentOn);
  uint8_t key = 0;
  HandleSysopKey(7, key);  // F7 moves the time limit, not the minutes written back
  AdvanceVirtualClock((12 * 60 + 30) * 1000);
  DoorShutdown();
  std::string written = work_.read("INFO.1");
  // 30 minutes less 12 minutes 30 seconds is 17.5, and the part minute is dropped.
  EXPECT_EQ(Line(written, 5), "17");
  EXPECT_EQ(Line(written, 9), "0");
  EXPECT_EQ(Line(written, 13), "host status");
  // The exit handler is gone: ending now writes nothing a second time.
  ASSERT_EQ(unlink(work_.file("INFO.1").c_str()), 0);
  EXPECT_EQ(ExitCodeOf([] { ProgramExit(0); }), 0);
  EXPECT_FALSE(work_.exists("INFO.1"));
}

TEST_F(DoorStartup, ExitHandlerRunsTheShutdown) {
  ASSERT_EQ(InitWith(DropFileText(3, 30, 0)), kProgramWentOn);
  EXPECT_EQ(ExitCodeOf([] { ProgramExit(0); }), 0);
  // A little of the 30 minutes has gone by the time of the exit, so 29 whole ones are left.
  EXPECT_EQ(Line(work_.read("INFO.1"), 5), "29");
}

TEST_F(DoorStartup, ShutdownRestoresAnUnderlineCursor) {
  VideoSetCursorShape(0, 7);
  RestoreCursorShape();
  uint8_t start = 0, end = 0;
  VideoGetCursorShape(start, end);
  EXPECT_EQ(end, start + 1);
  EXPECT_GE(start, 6) << "an underline in the bottom lines of the character cell";
}

std::string DropFileOnLine(int commPort, const char* driver) {
  std::string text = DropFileText(3, 60, commPort);
  std::size_t at = text.find("INTERNAL");
  return text.replace(at, 8, driver);
}

// The caller on COM1 through the UART driver and the UART model, on an in-memory wire.
TEST_F(DoorStartup, UartVisitReachesTheCallerAndLeavesTheLineUp) {
  DriversRigStart();
  // 0x3F8 and interrupt 4 are the usual settings of COM1, the port that the drop file names here.
  Wire* wire = DriversRigUart(0x3F8, 4, UartVariant::Uart16550A, 38400, true);
  ASSERT_EQ(InitWith(DropFileOnLine(1, "INTERNAL")), kProgramWentOn);
  ASSERT_NE(doorState.port, nullptr);
  EXPECT_FALSE(doorState.localOnly);
  // With this option, closing the port would drop DTR, on which a modem may hang up; the host
  // still needs the caller afterwards.
  EXPECT_FALSE(PortHasOption(doorState.port, kOptDropDtrOnClose));
  // Bytes leave the UART as machine time passes, so the wire is read after the machine has run.
  MachineRigRun(50);
  std::string sent = WireMemoryTakeSent(wire);
  // The colour sequence is seven bytes long, and the eighth is the ESC of the sequence after it.
  EXPECT_EQ(sent.substr(0, 8), "\x1b[0;37m\x1b") << "the starting colours, then the banner";
  EXPECT_NE(sent.find("Compiled using"), std::string::npos) << sent.size() << " bytes arrived";
  EXPECT_NE(ScreenRow(25).find("Node 1 2400"), std::string::npos) << ScreenRow(25);

  WireMemoryFeed(wire, "k");
  EXPECT_EQ(DoorReadKey(), 'k');
  EXPECT_TRUE(doorState.lastKeyRemote);

  DoorShutdown();
  EXPECT_EQ(doorState.port, nullptr);
  // The slots count from 1, so the last one is kPortTableSlots itself.
  for (int slot = 1; slot <= kPortTableSlots; ++slot) EXPECT_EQ(PortTable[slot], nullptr);
  // 0x3FC is the modem control register of the UART at 0x3F8; bit 0 is DTR and bit 1 is RTS.
  EXPECT_EQ(Inp(0x3FC) & 0x03, 0x03) << "DTR and RTS stay up for the host";
  MachineRigRun(1000);
  EXPECT_TRUE(WireConnected(wire));
}

TEST_F(DoorStartup, FossilVisitReachesTheCaller) {
  DriversRigStart();
  // FOSSIL ports count from 0, so 0 here is the port that the drop file calls 1.
  Wire* wire = DriversRigFossil(0, 38400, true);
  ASSERT_EQ(InitWith(DropFileOnLine(1, "FOSSIL")), kProgramWentOn);
  EXPECT_EQ(doorState.commName, "Fossil");
  MachineRigRun(50);
  EXPECT_NE(WireMemoryTakeSent(wire).find("Compiled using"), std::string::npos);
  DoorShutdown();
  EXPECT_EQ(doorState.port, nullptr);
}

TEST_F(DoorStartup, CallerHangingUpEndsTheVisitWithTheRecordSaved) {
  DriversRigStart();
  Wire* wire = DriversRigUart(0x3F8, 4, UartVariant::Uart16550A, 38400, true);
  // Fills the record with a value other than zero, so that the two flags read as 0 below must have
  // been cleared and saved by the ending.
  host_.write("PLAYER.DAT", std::string(kPlayerRecordSize, '\x05'));
  ASSERT_EQ(InitWith(DropFileOnLine(1, "INTERNAL")), kProgramWentOn);
  WireMemoryDisconnect(wire);
  EXPECT_EQ(ExitCodeOf([] { DoorReadKey(); }), 0);
  std::string saved = host_.read("PLAYER.DAT");
  EXPECT_EQ(saved[offsetof(PlayerRecord, sleepsAtInn)], 0);
  EXPECT_EQ(saved[offsetof(PlayerRecord, clearOnAbortFlag)], 0);
  EXPECT_EQ(Line(work_.read("INFO.1"), 9), "1") << "the shutdown still rewrote the drop file";
}

TEST(AddBackslash, AppendsTheSeparatorOnlyWhenMissing) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Adds a forward slash, and leaves a text alone when it is empty or ends in a slash, a backslash
  // or a colon. "C:" must stay as it is, because on DOS it means the current directory of the
  // drive and "C:/" its root.
  for (const Case& c : {Case{"", ""}, Case{"/krag", "/krag/"}, Case{"/krag/", "/krag/"},
                        Case{"C:\\KRAG\\", "C:\\KRAG\\"}, Case{"C:", "C:"}, Case{"k", "k/"}}) {
    EXPECT_EQ(AddBackslash(c.in), c.out) << c.in;
  }
}

}  // namespace
