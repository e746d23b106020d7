#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/program_run.h"
#include "tests/support/remote_rig.h"

// What the built program tells on its command line (--help, --version) without a terminal
// and without starting the module, and what it keeps off standard output when the caller
// is on it.

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The exit codes of the README's table of start-up failures: the rows after its heading
// "| code | ...", up to the first line that is no row.
std::vector<std::string> ReadmeExitCodes() {
  std::istringstream readme(ReadFile(std::string(KRAGRACE_SOURCE_DIR) + "/README.md"));
  std::vector<std::string> codes;
  bool inTable = false;
  const std::regex row(R"(\| (\d+) \|.*)");
  for (std::string line; std::getline(readme, line);) {
    std::smatch code;
    if (line.starts_with("| code |")) {
      inTable = true;
    } else if (inTable && std::regex_match(line, code, row)) {
      codes.push_back(code[1]);
    } else if (inTable && !line.starts_with("|")) {
      break;
    }
  }
  return codes;
}

// The program alone in a module folder of its own, so that anything the module would
// write there shows.
struct LoneProgram {
  ScratchDir module;
  std::string program = module.file("kragrace");
  bool ready = CopyFile(KragraceBinary(), program, 0755);
};

TEST(ProgramInfo, HelpTellsUsageEndpointsOptionsExitCodesAndWhereToReadMore) {
  LoneProgram lone;
  ASSERT_TRUE(lone.ready);
  const ProgramResult help = RunProgram({lone.program, "--help"}, lone.module.path());
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("Usage: kragrace <node> <hostdir>\n")) << help.out;
  std::vector<std::string> wanted = {"  <node>",
                                     "  <hostdir>",
                                     "KRAGRACE_COM<n>",
                                     "  stdio ",
                                     "  fd:N ",
                                     "  tcp:HOST:PORT ",
                                     "  listen:HOST:PORT ",
                                     "  pty ",
                                     "  telnet ",
                                     "  utf8 ",
                                     "  baud=N ",
                                     "  nopace ",
                                     "  uart=KIND ",
                                     "8250b, 16450, 16550, 16550a",
                                     "  nofossil ",
                                     "KRAGRACE_LOCAL_BAUD",
                                     "man kragrace",
                                     "README",
                                     "kragrace.log"};
  // Every exit code: the orderly end, the DOS error numbers, the README's table.
  for (const char* code : {"0", "2", "3", "5", "100", "101", "106"})
    wanted.push_back(std::string("\n  ") + code + " ");
  const std::vector<std::string> tableCodes = ReadmeExitCodes();
  EXPECT_GE(tableCodes.size(), 8u) << "the README's table of exit codes";
  for (const std::string& code : tableCodes) wanted.push_back("\n  " + code + " ");
  for (const std::string& text : wanted)
    EXPECT_NE(help.out.find(text), std::string::npos) << "no " << text << " in\n" << help.out;
  std::istringstream lines(help.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
  // The module never started: nothing was written beside it.
  EXPECT_FALSE(lone.module.exists("kragrace.log"));
}

TEST(ProgramInfo, VersionIsOneLine) {
  LoneProgram lone;
  ASSERT_TRUE(lone.ready);
  const ProgramResult version = RunProgram({lone.program, "--version"}, lone.module.path());
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.out, "kragrace 2.00beta (Gorvald Tusk's Dust Mile 2.00 Alpha Build 5)\n");
  EXPECT_FALSE(lone.module.exists("kragrace.log"));
}

// At a terminal the answer is plain lines: no full screen, no colours, no terminal mode.
TEST(ProgramInfo, AtATerminalTheAnswerIsPlainText) {
  LoneProgram lone;
  ASSERT_TRUE(lone.ready);
  for (const char* asked : {"--help", "--version"}) {
    SCOPED_TRACE(asked);
    TerminalProgram terminal({lone.program, asked}, {.workDir = lone.module.path()});
    ASSERT_TRUE(terminal.started());
    EXPECT_EQ(terminal.Wait(), 0);
    EXPECT_NE(terminal.output().find("kragrace"), std::string::npos) << terminal.output();
    EXPECT_EQ(terminal.output().find('\x1b'), std::string::npos) << terminal.output();
  }
}

// A caller on standard input and output gets there exactly what a caller on a socket gets,
// byte for byte (a program that fails drops what it had not sent yet, so then one of the
// two is the start of the other); the sysop's lines go to standard error.
struct StdioCase {
  const char* name;
  const char* cfg;  // kragrace.cfg (nullptr: the site's own)
  bool plays;       // the caller goes past the title to the main menu and back to town
  int code;
  const char* sysopLine;  // on standard error of the visit on standard input and output
};

std::string CallerStream(const StdioCase& c, bool onStdio) {
  RemoteSite site({.titleArt = "TITLE\r\n"});
  EXPECT_TRUE(site.ready());
  if (c.cfg != nullptr) site.module.write("kragrace.cfg", c.cfg);
  RemoteCall call(site, {.com1 = onStdio ? "stdio,nopace" : "fd:3,nopace"});
  EXPECT_TRUE(call.ready());
  if (!call.ready()) return "";
  ModuleProcess* module = &call.module();
  CallerLine* caller = call.caller();
  if (c.plays) {
    EXPECT_TRUE(caller->Expect(kPressAnyKey)) << caller->received();
    caller->Type(" ");
    EXPECT_TRUE(caller->Expect(kMainMenuPrompt)) << caller->received();
    caller->Type("t");
  }
  EXPECT_EQ(module->Wait(), c.code) << module->output();
  while (!caller->ended()) caller->Drain(100);
  if (onStdio && c.sysopLine != nullptr) {
    EXPECT_TRUE(module->WaitOutput(c.sysopLine)) << "standard error: " << module->output();
  }
  return caller->raw();
}

TEST(ProgramInfo, OnStdioStandardOutputHoldsOnlyTheCallersStream) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  const StdioCase cases[] = {
      {"a visit back to town", nullptr, true, 0, nullptr},
      {"a kragrace.cfg that cannot be read", "8x\r\n1\r\n0\r\nE\r\n", false, 106,
       "Runtime error 106"},
  };
  for (const StdioCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string onSocket = CallerStream(c, false);
    const std::string onStdio = CallerStream(c, true);
    EXPECT_FALSE(onStdio.empty());
    if (c.code == 0) {
      EXPECT_EQ(onStdio, onSocket);
    } else {
      EXPECT_TRUE(onSocket.starts_with(onStdio) || onStdio.starts_with(onSocket))
          << "on standard output:\n"
          << onStdio << "\non a socket:\n"
          << onSocket;
    }
    for (const char* sysopText : {"kragrace:", "Runtime error", "De-initializing"})
      EXPECT_EQ(onStdio.find(sysopText), std::string::npos) << sysopText;
  }
}

}  // namespace
