// The built kragrace-config, run as a sysop runs it, and the module reading what it wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/config.h"
#include "door/door.h"
#include "main/main.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"
#include "tests/support/program_run.h"

namespace {

std::string ConfigProgram() {
  return BinaryDir() + "/kragrace-config";
}

// The configuration as the module reads it at start in a module directory, and the third
// line's number (read and unused).
struct ReadBack {
  // Anything other than kProgramWentOn means the module refused the file, and the three values
  // below then say nothing about it.
  int code = kProgramWentOn;  // the exit code when reading ended the program
  int lanes = -1;
  int napLimit = -1;
  bool sales = false;
  int32_t unused = 0;
};

// Reads the file back twice. ReadModuleConfig fills moduleConfig, and ReadConfigFile then fetches
// the third line's number, which ModuleReads has no other source for. Machine and module state are
// reset first, so a value from the case before cannot pass for one read from this file. The exit
// trap has to be in place before ExitCodeOf runs the reader, because a reader that ends the
// program must come back here as a code.
ReadBack ModuleReads(const ScratchDir& dir) {
  ReadBack back;
  MachineReset(TestBoard());
  ModuleStateReset();
  InstallExitTrap();
  // The module's directory carries its closing slash, while the same path goes to --dir without
  // one.
  doorState.moduleDir = dir.path() + "/";
  back.code = ExitCodeOf(ReadModuleConfig);
  back.lanes = moduleConfig.laneCount;
  back.napLimit = moduleConfig.napLimit;
  back.sales = moduleConfig.horseSalesEnabled;
  ConfigFileValues values;
  // A failed read leaves the number at 0, which looks like a file that holds 0. The cases
  // expecting -77, 12 or 9 are the ones that prove the line was kept.
  if (ReadConfigFile(dir.file(kModuleConfigName), values) == 0) back.unused = values.unusedNumber;
  return back;
}

// The arguments come by value, so putting the program and its folder in front leaves the caller's
// case table alone. {"--lanes", "2"} becomes kragrace-config --dir D --lanes 2.
ProgramResult RunConfig(const ScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {ConfigProgram(), "--dir", dir.path()});
  return RunProgram(args);
}

// The names in a directory other than the given one (a new file left lying about).
std::vector<std::string> OtherFiles(const ScratchDir& dir, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    // The bare name is compared exactly, letter case included, so kragrace.cfg beside a kept
    // KRAGRACE.CFG counts as another file.
    const std::string name = entry.path().filename().string();
    if (name != keep) names.push_back(name);
  }
  return names;
}

TEST(KragraceConfig, WritesWhatIsGivenKeepsTheRestAndTheModuleReadsIt) {
  // Stops here with the path when the program is not built, instead of failing every case below
  // for the same reason.
  ASSERT_EQ(access(ConfigProgram().c_str(), X_OK), 0) << ConfigProgram();
  struct Case {
    const char* name;
    const char* before;  // kragrace.cfg before (nullptr: none)
    std::vector<std::string> args;
    int lanes, napLimit;
    bool sales;
    int32_t unused;
  };
  // The expected values are those after the run. Kept numbers come back as their low byte: 264 -
  // 256 = 8 lanes and 300 - 256 = 44 naps. On the fourth line a small e still means sales are on,
  // and x means off. A lane count of 0 in the file does no harm when --lanes replaces it, and the
  // third line's number survives whichever options are given.
  const Case cases[] = {
      {"a new file with the defaults", nullptr, {}, 8, 1, true, 0},
      {"lanes only", "5\r\n3\r\n-77\r\ne\r\n", {"--lanes", "2"}, 2, 3, true, -77},
      {"nap limit only", "5\r\n3\r\n12\r\nx\r\n", {"--nap-limit", "255"}, 5, 255, false, 12},
      {"values kept as the module takes them",
       "264\r\n300\r\n0\r\nx\r\n",
       {"--sales", "on"},
       8,
       44,
       true,
       0},
      {"a kept out-of-range lane count replaced",
       "0\r\n1\r\n0\r\nE\r\n",
       {"--lanes", "4"},
       4,
       1,
       true,
       0},
      {"every setting, with equals signs",
       "3 ; old comment\r\n2\r\n0\r\nE\r\n",
       {"--lanes=1", "--nap-limit=0", "--sales=off"},
       1,
       0,
       false,
       0},
      {"no setting and no terminal: the file as it is, with comments",
       "6\r\n0\r\n9\r\nD\r\n",
       {},
       6,
       0,
       false,
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case: a case without a file before must really start without one, and
    // neither the mode nor a stray file may carry over.
    ScratchDir dir;
    if (c.before != nullptr) {
      dir.write("kragrace.cfg", c.before);
      // Set by hand so that the stat at the end can show the rewritten file has kept its
      // permissions.
      chmod(dir.file("kragrace.cfg").c_str(), 0640);
    }
    ProgramResult run = RunConfig(dir, c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("Wrote "), std::string::npos) << run.out;

    // The module's own reader judges the result first; the checks on the text below cover what it
    // does not look at, such as the comments.
    const ReadBack back = ModuleReads(dir);
    EXPECT_EQ(back.code, kProgramWentOn);
    EXPECT_EQ(back.lanes, c.lanes);
    EXPECT_EQ(back.napLimit, c.napLimit);
    EXPECT_EQ(back.sales, c.sales);
    EXPECT_EQ(back.unused, c.unused);

    // Each value leads its line and a comment follows it; nothing else is left beside it.
    const std::string text = dir.read("kragrace.cfg");
    const std::string letter = c.sales ? "E" : "D";
    const std::string start = std::to_string(c.lanes) + " ; lanes";
    // rfind from position 0 can match only at the very start, so this is a test of the prefix and
    // not a search through the file.
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    // The line break in front pins the number to the start of its line: a limit of 1 must not be
    // found inside "11 ; nap limit".
    EXPECT_NE(text.find("\r\n" + std::to_string(c.napLimit) + " ; nap limit"), std::string::npos);
    EXPECT_NE(text.find("\r\n" + std::to_string(c.unused) + " ; "), std::string::npos);
    // The letter before the semicolon is the value. The E after it belongs to the fixed comment
    // and stands there for D as well.
    EXPECT_NE(text.find("\r\n" + letter + " ; E: the stables sell horses"), std::string::npos);
    EXPECT_EQ(OtherFiles(dir, "kragrace.cfg"), std::vector<std::string>{});
    struct stat info;
    ASSERT_EQ(stat(dir.file("kragrace.cfg").c_str(), &info), 0);
    // A new file has no earlier mode to keep, so there is nothing to compare.
    if (c.before != nullptr) {
      EXPECT_EQ(info.st_mode & 0777, 0640u);
    }
  }
}

TEST(KragraceConfig, TheSampleConfigurationIsTheFileItWritesWithTheDefaults) {
  ScratchDir dir;
  // No option and an empty folder: the program writes its defaults without asking, as it has no
  // terminal here.
  ASSERT_EQ(RunConfig(dir, {}).code, 0);
  const std::string sample = BinaryDir() + "/kragrace.cfg";
  ScratchDir copy;
  ASSERT_TRUE(CopyFile(sample, copy.file("kragrace.cfg"), 0644));
  // Compared byte for byte, so a change to a default or to the wording of a comment in the written
  // file needs the same change in the sample.
  EXPECT_EQ(copy.read("kragrace.cfg"), dir.read("kragrace.cfg"));
  const ReadBack back = ModuleReads(copy);
  EXPECT_EQ(back.code, kProgramWentOn);
  EXPECT_EQ(back.lanes, 8);
  EXPECT_EQ(back.napLimit, 1);
  EXPECT_TRUE(back.sales);
}

TEST(KragraceConfig, AFileSpelledInCapitalsIsRewrittenUnderItsOwnName) {
  ScratchDir dir;
  // Seven lanes is not the default of 8, so reading 7 back proves that the values came from this
  // file and not from a new one.
  dir.write("KRAGRACE.CFG", "7\r\n1\r\n0\r\nE\r\n");
  ASSERT_EQ(RunConfig(dir, {"--nap-limit", "3"}).code, 0);
  // With the capital name as the one to keep, a second file in small letters would be listed here.
  EXPECT_EQ(OtherFiles(dir, "KRAGRACE.CFG"), std::vector<std::string>{});
  const ReadBack back = ModuleReads(dir);
  EXPECT_EQ(back.lanes, 7);
  EXPECT_EQ(back.napLimit, 3);
}

TEST(KragraceConfig, RefusesWhatTheModuleWouldNotAcceptAndWritesNothing) {
  struct Case {
    const char* before;  // nullptr: no file
    std::vector<std::string> args;
    int code;
    const char* message;  // part of the line on standard error
  };
  const Case cases[] = {
      {nullptr, {"--lanes", "0"}, 1, "--lanes 0: a race has 1 to 8 lanes, not 0"},
      {nullptr, {"--lanes", "9"}, 1, "--lanes 9: a race has 1 to 8 lanes, not 9"},
      {nullptr, {"--lanes", "-1"}, 1, "a race has 1 to 8 lanes, not -1"},
      {nullptr, {"--lanes", "3.5"}, 1, "--lanes 3.5: not a number"},
      {nullptr, {"--lanes=x"}, 1, "--lanes x: not a number"},
      {nullptr, {"--nap-limit", "256"}, 1, "--nap-limit 256: the nap limit is 0 to 255, not 256"},
      {nullptr, {"--nap-limit", "-1"}, 1, "the nap limit is 0 to 255, not -1"},
      {nullptr, {"--sales", "yes"}, 1, "--sales yes: say on or off"},
      {nullptr, {"--lanes"}, 1, "--lanes needs a value"},
      {nullptr, {"--colour", "red"}, 1, "unknown option --colour"},
      {"9\r\n1\r\n0\r\nE\r\n",
       {"--sales", "off"},
       1,
       "a race has 1 to 8 lanes, not 9 (give --lanes)"},
      {"8x\r\n1\r\n0\r\nE\r\n", {"--lanes", "3"}, 2, "not a decimal number"},
      {"8\r\n1\r\n0.5\r\nE\r\n", {}, 2, "not a decimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScratchDir dir;
    if (c.before != nullptr) dir.write("kragrace.cfg", c.before);
    ProgramResult run = RunConfig(dir, c.args);
    EXPECT_EQ(run.code, c.code);
    // The message has to begin with the program's name; c.message may stand anywhere after it.
    EXPECT_EQ(run.err.rfind("kragrace-config: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // A refusal neither creates the file nor removes it, and the text below must be the same to
    // the byte.
    EXPECT_EQ(dir.exists("kragrace.cfg"), c.before != nullptr);
    if (c.before != nullptr) {
      EXPECT_EQ(dir.read("kragrace.cfg"), c.before);
    }
    EXPECT_EQ(OtherFiles(dir, "kragrace.cfg"), std::vector<std::string>{});
  }
  // Called without RunConfig, which can only name a scratch folder that exists.
  ProgramResult missing = RunProgram({ConfigProgram(), "--dir", "/nonexistent/kragrace"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("/nonexistent/kragrace: no such folder"), std::string::npos);
}

// Run by someone who may not read the file (an ordinary user when the tests run as root).
TEST(KragraceConfig, AFileItMayNotReadIsReportedNotReplaced) {
  std::vector<std::string> command;
  // Root may read a file whatever its mode, so the program is started under the unprivileged id
  // 65534. The rest of the test stays root.
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  ScratchDir dir;
  // Open to everyone, so the other user can enter the folder and could create files there. The
  // refusal must then come from the file's own mode, and a replacement would be possible if the
  // program tried one.
  chmod(dir.path().c_str(), 0777);
  const std::string before = "5\r\n3\r\n0\r\nE\r\n";
  dir.write("kragrace.cfg", before);
  chmod(dir.file("kragrace.cfg").c_str(), 0);
  for (const char* arg : {"--dir", dir.path().c_str(), "--sales", "off"}) command.push_back(arg);
  // The program goes in front of the four arguments just added, behind the setpriv words if there
  // are any: setpriv ... kragrace-config --dir D --sales off.
  command.insert(command.end() - 4, ConfigProgram());
  ProgramResult run = RunProgram(command);
  EXPECT_EQ(run.code, 2) << run.err;
  EXPECT_NE(run.err.find("kragrace.cfg: access denied"), std::string::npos) << run.err;
  EXPECT_EQ(dir.read("kragrace.cfg"), before);
  EXPECT_EQ(OtherFiles(dir, "kragrace.cfg"), std::vector<std::string>{});
}

TEST(KragraceConfig, HelpGoesToStandardOutput) {
  ScratchDir dir;
  ProgramResult run = RunConfig(dir, {"--help"});
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  for (const char* part : {"usage: kragrace-config", "--dir DIR", "--lanes N", "--nap-limit N",
                           "--sales on|off", "Exit codes:"}) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part;
  }
  // Help ends the run before any writing, although the same command without --help would create
  // the file.
  EXPECT_FALSE(dir.exists("kragrace.cfg"));
}

TEST(KragraceConfig, AtATerminalItAsksForEachSettingWithTheCurrentValue) {
  ScratchDir dir;
  dir.write("kragrace.cfg", "5\r\n2\r\n0\r\nE\r\n");
  // Started on a terminal, where the program asks for its settings; RunProgram gives it none, and
  // then it writes without a question.
  TerminalProgram run({ConfigProgram(), "--dir", dir.path()});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitOutput("Lanes in a race, 1 to 8 [5]: ")) << run.output();
  run.Type("\r");  // Enter keeps the value
  ASSERT_TRUE(run.WaitOutput("(naps a player may take, less one; 255: no end) [2]: "))
      << run.output();
  // Out of range, so the same question must come again, still offering the 2 from the file and not
  // the refused number.
  run.Type("300\r");
  ASSERT_TRUE(run.WaitOutput("The module would not accept that: the nap limit is 0 to 255"))
      << run.output();
  ASSERT_TRUE(run.WaitOutput("[2]: ")) << run.output();
  run.Type("7\r");
  ASSERT_TRUE(run.WaitOutput("Sell horses at the stables, on or off [on]: ")) << run.output();
  run.Type("maybe\r");
  ASSERT_TRUE(run.WaitOutput("Say on or off.")) << run.output();
  run.Type("off\r");
  EXPECT_EQ(run.Wait(), 0) << run.output();
  // One value for each way of answering: 5 kept by Enter, 7 given after a refused number, off
  // given after a refused word.
  const ReadBack back = ModuleReads(dir);
  EXPECT_EQ(back.lanes, 5);
  EXPECT_EQ(back.napLimit, 7);
  EXPECT_FALSE(back.sales);
}

TEST(KragraceConfig, InputEndingAtAPromptWritesNothing) {
  ScratchDir dir;
  TerminalProgram run({ConfigProgram(), "--dir", dir.path()});
  ASSERT_TRUE(run.WaitOutput("[8]: ")) << run.output();
  // A good answer that must still be lost, because nothing is written until the last question has
  // been answered.
  run.Type("4\r");
  ASSERT_TRUE(run.WaitOutput("[1]: ")) << run.output();
  run.Type("\x04");  // Ctrl-D: the end of the input
  EXPECT_EQ(run.Wait(), 1) << run.output();
  EXPECT_NE(run.output().find("input ended; nothing written"), std::string::npos);
  EXPECT_FALSE(dir.exists("kragrace.cfg"));
}

}  // namespace
