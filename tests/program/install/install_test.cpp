// The module installed as a sysop installs it: cmake --install into a prefix, and the
// Debian package cpack makes; the installed programs run from bin/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data/config.h"
#include "tests/support/harness.h"
#include "tests/support/program_run.h"
#include "tests/support/remote_console.h"

namespace {

bool Executable(const std::string& path) {
  // access follows symbolic links, so for a link in bin/ this is true only when the program it
  // points to exists and can be executed.
  return access(path.c_str(), X_OK) == 0;
}

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  // readlink writes no terminating zero, so the string is built from the returned count. A path
  // that is missing or is not a link gives -1 and so an empty string, which equals none of the
  // expected targets.
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// Man's text without the overstrikes that make letters bold or underlined.
std::string PlainText(const std::string& text) {
  std::string plain;
  for (char c : text) {
    if (c == '\b') {
      // A bold N arrives as N, backspace, N: the first N is added, taken off again, and the second
      // one stays. A backspace with nothing before it is dropped, because pop_back on an empty
      // string is undefined.
      if (!plain.empty()) plain.pop_back();
    } else {
      plain += c;
    }
  }
  return plain;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty text, with no error of its own.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The build tree installed into a prefix of its own.
struct Installed {
  // Must stay declared before install: members are initialised in this order, and the initialiser
  // of install calls Install(), which needs the path of prefix.
  ScratchDir prefix;
  ProgramResult install = Install();

  // Can be called again on the same object to install a second time over the same prefix.
  ProgramResult Install() const {
    return RunProgram({KRAGRACE_CMAKE, "--install", BinaryDir(), "--prefix", prefix.path()});
  }
  std::string bin(const std::string& name) const { return prefix.file("bin/" + name); }
  std::string module(const std::string& name) const { return prefix.file("lib/kragrace/" + name); }
};

int LanesIn(const std::string& path) {
  ConfigFileValues values;
  // -1 stands for a file that could not be read, so a failed read cannot pass for the lane count a
  // test expects.
  return ReadConfigFile(path, values) == 0 ? values.config.laneCount : -1;
}

TEST(Install, GivesBothProgramsInBinAndTheModuleFolderWithItsFiles) {
  Installed installed;
  ASSERT_EQ(installed.install.code, 0) << installed.install.out << installed.install.err;
  for (const char* program : {"kragrace", "kragrace-config"}) {
    SCOPED_TRACE(program);
    // The target is relative to bin/, so the link still holds when the whole tree lies under
    // another root, as the unpacked package does in the last test.
    EXPECT_EQ(LinkTarget(installed.bin(program)), std::string("../lib/kragrace/") + program);
    EXPECT_TRUE(Executable(installed.bin(program)));
    EXPECT_TRUE(Executable(installed.module(program)));
  }
  for (const char* name : {"kragrace.ans", "grave.ans", "kragrace.cfg"}) {
    // This comparison has to come before kragrace-config runs below, which changes the installed
    // kragrace.cfg.
    EXPECT_EQ(ReadFile(installed.module(name)),
              ReadFile(std::string(KRAGRACE_SOURCE_DIR) + "/assets/" + name))
        << name;
  }
  for (const char* name : {"share/man/man1/kragrace.1", "share/man/man1/kragrace-config.1",
                           "share/doc/kragrace/LICENSE", "share/doc/kragrace/examples/inetd.conf",
                           "share/doc/kragrace/examples/kragrace.socket",
                           "share/doc/kragrace/examples/kragrace@.service"}) {
    EXPECT_TRUE(installed.prefix.exists(name)) << name;
  }
  for (const char* script : {"kragrace-stdio.sh", "kragrace-socket.sh", "kragrace-connect.sh"}) {
    EXPECT_TRUE(Executable(installed.module(script))) << script;
  }

  // The configuration program started through bin/ writes into the module folder, and
  // installing again keeps what the sysop set.
  ProgramResult config = RunProgram({installed.bin("kragrace-config"), "--lanes", "3"});
  EXPECT_EQ(config.code, 0) << config.err;
  // The path reported must be the one under lib/kragrace, although the program was started through
  // its link in bin/.
  EXPECT_NE(config.out.find(installed.module("kragrace.cfg")), std::string::npos) << config.out;
  EXPECT_EQ(LanesIn(installed.module("kragrace.cfg")), 3);
  ProgramResult again = installed.Install();
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(LanesIn(installed.module("kragrace.cfg")), 3);
}

TEST(Install, TheModuleStartedThroughBinFindsItsFolder) {
  Installed installed;
  ASSERT_EQ(installed.install.code, 0) << installed.install.err;
  ScratchDir host;
  ProgramResult made =
      RunProgram({BinaryDir() + "/tools/krag_host", "make", host.path(), "--node", "1"});
  ASSERT_EQ(made.code, 0) << made.err;

  // The node number matches the one the host directory was made with, and it is also the ending of
  // the INFO.1 looked for at the end.
  TerminalProgram visit({installed.bin("kragrace"), "1", host.path() + "/"},
                        {.workDir = host.path()});
  ASSERT_TRUE(visit.started());
  // The signal may only be sent once the module waits at this prompt; sent earlier, it could end
  // the visit before the title screen is in the output.
  ASSERT_TRUE(visit.WaitOutput([](const std::string& output) {
    return SysopScreenShowed(output, "Press any key to continue.");
  })) << visit.output();
  EXPECT_EQ(kill(visit.pid(), SIGTERM), 0);
  // Waiting for the exit comes before the checks below, so that they see the finished output and
  // the files as the visit left them.
  EXPECT_EQ(visit.Wait(), 0) << visit.output();

  // The title screen came from the module folder (its box line around the name), the
  // configuration was there (no alarm), and the visit ended in the host directory.
  EXPECT_TRUE(SysopScreenShowed(visit.output(), "Gorvald Tusk's  \u2550\u2550\u2550"));
  EXPECT_FALSE(SysopScreenShowed(visit.output(), "missing - please inform sysop"));
  EXPECT_FALSE(SysopScreenShowed(visit.output(), "TO SYSOP"));
  // The alarm for a missing configuration also goes into the host's lognow.txt, so the log is
  // checked as well as the screen.
  EXPECT_EQ(host.read("lognow.txt").find("Config.Exe"), std::string::npos);
  EXPECT_TRUE(host.exists("INFO.1"));
}

// The manual pages render without a warning, through man as a sysop reads them.
TEST(Install, ManualPagesRenderWithoutWarnings) {
  if (!Executable("/usr/bin/groff") || !Executable("/usr/bin/man")) {
    GTEST_SKIP() << "groff and man are not installed";
  }
  Installed installed;
  ASSERT_EQ(installed.install.code, 0) << installed.install.err;
  for (const char* page : {"kragrace.1", "kragrace-config.1"}) {
    SCOPED_TRACE(page);
    const std::string path = installed.prefix.file(std::string("share/man/man1/") + page);
    ProgramResult groff = RunProgram({"/usr/bin/groff", "-man", "-Tutf8", "-ww", "-z", path});
    EXPECT_EQ(groff.code, 0);
    // groff can exit with 0 after printing warnings, so the test is that the error output is
    // empty; -ww turns the warnings on and -z drops the formatted page.
    EXPECT_EQ(groff.err, "");
    // With -l the argument is a file to format, so a page of the same name installed on the system
    // is not shown instead.
    ProgramResult man = RunProgram({"/usr/bin/man", "--warnings", "-l", "-Tutf8", path});
    EXPECT_EQ(man.code, 0);
    EXPECT_EQ(man.err, "");
    // Headings may come out bold, each letter struck twice, and a search for NAME would then miss
    // them in the raw output.
    const std::string text = PlainText(man.out);
    EXPECT_NE(text.find("NAME"), std::string::npos) << text;
    EXPECT_NE(text.find("EXIT STATUS"), std::string::npos) << text;
  }
}

TEST(Install, DebianPackageHoldsTheSameTreeUnderUsr) {
  if (!Executable("/usr/bin/dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
  ScratchDir out;
  ProgramResult pack = RunProgram({KRAGRACE_CPACK, "-G", "DEB", "--config",
                                   BinaryDir() + "/CPackConfig.cmake", "-B", out.path()},
                                  "", 120000);
  ASSERT_EQ(pack.code, 0) << pack.out << pack.err;
  std::string deb;
  for (const auto& entry : std::filesystem::directory_iterator(out.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  }
  // If no package was made, deb is still empty and the test stops here, before dpkg-deb is given
  // an empty path. The leading slash ties the match to the start of the file name.
  ASSERT_NE(deb.find("/kragrace_2.00~beta_"), std::string::npos) << pack.out;

  ProgramResult contents = RunProgram({"/usr/bin/dpkg-deb", "-c", deb});
  // The listing shows a link as its path, an arrow and its target. The line end after the plain
  // files makes the match exact: without it, the entry for the program kragrace would also be
  // found in the line for kragrace.cfg.
  for (const char* entry : {"./usr/bin/kragrace -> ../lib/kragrace/kragrace",
                            "./usr/bin/kragrace-config -> ../lib/kragrace/kragrace-config",
                            "./usr/lib/kragrace/kragrace\n", "./usr/lib/kragrace/kragrace.cfg\n",
                            "./usr/lib/kragrace/kragrace.ans\n", "./usr/lib/kragrace/grave.ans\n",
                            "./usr/share/man/man1/kragrace.1\n"}) {
    EXPECT_NE(contents.out.find(entry), std::string::npos) << entry << contents.out;
  }
  // Only the package's own tree: nothing of the build machine's paths.
  EXPECT_EQ(contents.out.find("_CPack_Packages"), std::string::npos) << contents.out;
  // dpkg keeps a sysop's changes to a listed conffile on upgrade, as the second cmake install does
  // above. Comparing the whole output shows that the configuration is the only file listed.
  ProgramResult conffiles = RunProgram({"/usr/bin/dpkg-deb", "-I", deb, "conffiles"});
  EXPECT_EQ(conffiles.out, "/usr/lib/kragrace/kragrace.cfg\n");

  // The unpacked package's configuration program runs.
  ScratchDir root;
  // -x only unpacks the files, so nothing is installed on the system running the test.
  ASSERT_EQ(RunProgram({"/usr/bin/dpkg-deb", "-x", deb, root.path()}).code, 0);
  ProgramResult help = RunProgram({root.file("usr/bin/kragrace-config"), "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage: kragrace-config"), std::string::npos);
}

}  // namespace
