#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/program_run.h"
#include "tests/support/remote_console.h"

namespace {

// A module directory of its own (the module keeps plyrace.dat beside its executable) and a
// host directory made by the host tool.
struct Installation {
  ScratchDir module;
  ScratchDir host;
  std::string program = module.file("kragrace");
  bool ready = false;

  Installation() {
    CopyFile(KragraceBinary(), program, 0755);
    for (const char* asset : {"kragrace.cfg", "kragrace.ans", "grave.ans"}) {
      CopyFile(BinaryDir() + "/" + asset, module.file(asset), 0644);
    }
    std::string command = "'" + BinaryDir() + "/tools/krag_host' make '" + host.path() +
                          "' --node 1 --player 0 --minutes 30 > /dev/null";
    ready = std::system(command.c_str()) == 0;
  }
};

TEST(LocalVisitEndToEnd, VisitsEndAtTownAtF10AndAtSigterm) {
  ASSERT_EQ(access(KragraceBinary().c_str(), X_OK), 0) << KragraceBinary();
  struct Case {
    const char* name;
    const char* keys;      // typed at the main menu (empty: SIGTERM instead)
    bool raceRecordSaved;  // only the normal end saves the module's record
  };
  const Case cases[] = {
      {"back to town", "t", true},
      {"the sysop's F10", "\x1b[21~", false},
      {"SIGTERM", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    ASSERT_TRUE(install.ready);
    const std::string players = install.host.read("PLAYER.DAT");
    // The sysop at a terminal of 80 x 25.
    TerminalProgram run({install.program, "1", install.host.path()},
                        {.workDir = install.host.path()});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitOutput(ScreenShowed("aka. Gorvald Tusk"))) << SysopScreenText(run.output());
    ASSERT_TRUE(run.WaitOutput(ScreenShowed("Press any key to continue.")))
        << SysopScreenText(run.output());
    run.Type(" ");
    ASSERT_TRUE(run.WaitOutput(ScreenShowed("Where Do You Want To Go Today?")))
        << SysopScreenText(run.output());
    if (*c.keys) {
      run.Type(c.keys);
    } else {
      kill(run.pid(), SIGTERM);
    }
    EXPECT_EQ(run.Wait(), 0) << SysopScreenText(run.output());

    // The caller's record goes back unchanged, the drop file is rewritten in the host
    // directory (the working directory) with the minutes left, the terminal is restored.
    EXPECT_EQ(install.host.read("PLAYER.DAT"), players);
    std::vector<std::string> drop = DosLines(install.host.read("INFO.1"));
    ASSERT_EQ(drop.size(), 14u);
    EXPECT_EQ(drop[0], "0");
    EXPECT_EQ(drop[1], "3");
    EXPECT_EQ(drop[4], "29");
    EXPECT_EQ(drop[6], "Sir");
    EXPECT_EQ(install.module.exists("plyrace.dat"), c.raceRecordSaved);
    if (c.raceRecordSaved) {
      EXPECT_EQ(install.module.read("plyrace.dat"), RaceFileBytes({{0, 0, 0}}));
    }
    termios settings = run.Settings();
    EXPECT_TRUE(settings.c_lflag & ICANON);
    EXPECT_TRUE(settings.c_lflag & ECHO);
  }
}

}  // namespace
