/*
 * Runs the real program through whole visits, each ended in a chosen way, and compares the log it
 * leaves with what was expected. A row of the table describes one visit: EndVisit starts a process
 * from it, brings it to the point where the ending applies, triggers the ending and waits for the
 * exit before it reads the log. The second test points many processes at one folder and looks the
 * lines up by node, since their order in the file is not fixed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/program_run.h"
#include "tests/support/remote_rig.h"

// The built module's visit log, kragrace.log in the module folder: each visit a BBS ends in
// its own way leaves its one line, and sixteen nodes ending at once append whole lines.

namespace {

// time, node, caller, ending
const std::regex kLogLine(
    R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\tnode ([^\t\n]*)\t([^\t\n]*)\t([^\t\n]*)\n)");

struct LogLine {
  std::string node, caller, ending;
};

// The lines of a log; a piece that is not a whole line fails the test.
std::vector<LogLine> LinesOf(const std::string& log) {
  std::vector<LogLine> lines;
  // End of the last match. The iterator searches, so it would silently step over stray bytes: ten
  // of them before the first line give position 10 against 0 here.
  std::size_t covered = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), kLogLine), end; it != end; ++it) {
    EXPECT_EQ(std::size_t(it->position()), covered) << "not a log line: " << log.substr(covered);
    covered = std::size_t(it->position() + it->length());
    lines.push_back({(*it)[2], (*it)[3], (*it)[4]});
  }
  // An unfinished last line never matches, so only this check catches it. An empty log passes,
  // which is why callers check the count themselves.
  EXPECT_EQ(covered, log.size()) << "not a log line: " << log.substr(covered);
  return lines;
}

enum class End : uint8_t {
  ToTown,
  LineClosed,
  HangUpSignal,
  TermSignal,
  SysopF10,
  TermWhileWaiting,    // SIGTERM while the module waits for its caller on listen:
  HangUpWhileWaiting,  // SIGHUP then
  // The module ends by itself; the test neither types nor signals.
  None,
};

struct EndingCase {
  const char* name;
  RemoteSiteOptions site;
  const char* cfg;  // kragrace.cfg (nullptr: the site's own)
  End end;          // what happens at the main menu
  int code;
  const char* ending;
  // Last, so that rows using the socket pair can leave it out.
  const char* com1 = "fd:3,nopace";
};

// An error row expects one number twice, as exit code 106 and "error 106". SIGHUP reads as dropped
// carrier once a caller is connected, but as hung up while waiting.
const EndingCase kEndings[] = {
    {"back to town", {}, nullptr, End::ToTown, 0, "back to town"},
    {"the caller hangs up", {}, nullptr, End::LineClosed, 0, "dropped carrier"},
    {"the hang-up signal", {}, nullptr, End::HangUpSignal, 0, "dropped carrier"},
    {"sysop F10", {}, nullptr, End::SysopF10, 0, "sysop F10"},
    {"SIGTERM", {}, nullptr, End::TermSignal, 0, "terminated (SIGTERM)"},
    {"no minutes left", {.minutes = 0}, nullptr, End::None, 0, "time limit"},
    {"kragrace.cfg with a word that is no number",
     {},
     "8x\r\n1\r\n0\r\nE\r\n",
     End::None,
     106,
     "error 106"},
    {"a KRAGRACE_COM1 that cannot be used",
     {},
     nullptr,
     End::None,
     70,
     "error 70",
     "fd:3,nopace,bogus"},
    {"SIGTERM while waiting for the caller",
     {},
     nullptr,
     End::TermWhileWaiting,
     0,
     "terminated (SIGTERM)",
     "listen:127.0.0.1:0"},
    {"SIGHUP while waiting for the caller",
     {},
     nullptr,
     End::HangUpWhileWaiting,
     0,
     "hung up (SIGHUP)",
     "listen:127.0.0.1:0"},
};

// Runs on a thread of its own, so the trace is set here: SCOPED_TRACE covers only the current
// thread. A failed ASSERT leaves this visit alone.
void EndVisit(const EndingCase& c) {
  SCOPED_TRACE(c.name);
  RemoteSite site(c.site);
  ASSERT_TRUE(site.ready());
  if (c.cfg != nullptr) site.module.write("kragrace.cfg", c.cfg);
  int pair[2];
  // Close-on-exec matters because other threads start processes meanwhile; an inherited copy of
  // the caller's end would hide the hang-up from the module.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ModuleProcess module(site,
                       {.com1 = c.com1, .passFd = pair[1], .console = c.end == End::SysopF10});
  close(pair[1]);
  CallerLine caller(pair[0]);
  if (c.end == End::TermWhileWaiting || c.end == End::HangUpWhileWaiting) {
    // The announced port shows that the module has reached its wait before the signal is sent.
    EXPECT_GT(module.AnnouncedPort(), 0) << module.output();
    kill(module.pid(), c.end == End::TermWhileWaiting ? SIGTERM : SIGHUP);
  } else if (c.end != End::None) {
    ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
    caller.Type(" ");
    ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  }
  switch (c.end) {
    case End::ToTown:
      caller.Type("t");
      break;
    case End::LineClosed:
      caller.Close();
      break;
    case End::HangUpSignal:
      kill(module.pid(), SIGHUP);
      break;
    case End::TermSignal:
      kill(module.pid(), SIGTERM);
      break;
    case End::SysopF10:
      // The escape sequence a terminal sends for F10.
      module.ConsoleType("\x1b[21~");
      break;
    case End::TermWhileWaiting:
    case End::HangUpWhileWaiting:
    case End::None:
      break;
  }
  EXPECT_EQ(module.Wait(), c.code) << module.output();
  const std::vector<LogLine> lines = LinesOf(site.module.read("kragrace.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].node, "1");
  // Expected even where no caller ever connects.
  EXPECT_EQ(lines[0].caller, "Sir Gallop");
  EXPECT_EQ(lines[0].ending, c.ending);
}

TEST(VisitLogBuilt, EachEndingLeavesItsLine) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  // The visits are independent processes; they run side by side to keep the suite short.
  std::vector<std::thread> visits;
  for (const EndingCase& c : kEndings) visits.emplace_back([&c] { EndVisit(c); });
  for (std::thread& t : visits) t.join();
}

// Sixteen nodes share one module folder; their callers reach the main menu and then all
// leave at once, half of them back to town and half by hanging up.
TEST(VisitLogBuilt, SixteenNodesEndingAtOnceAppendWholeLines) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  constexpr int kNodes = 16;
  RemoteSite site;
  ASSERT_TRUE(site.ready());
  ASSERT_EQ(RunProgram({HostToolBinary(), "make", site.host.path(), "--force", "--com", "1",
                        "--nodes", std::to_string(kNodes), "--players", std::to_string(kNodes)})
                .code,
            0);
  std::vector<std::unique_ptr<ModuleProcess>> modules;
  std::vector<std::unique_ptr<CallerLine>> callers;
  for (int node = 1; node <= kNodes; ++node) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    modules.push_back(std::make_unique<ModuleProcess>(
        site,
        ModuleLaunch{.com1 = "fd:3,nopace", .passFd = pair[1], .node = std::to_string(node)}));
    close(pair[1]);
    callers.push_back(std::make_unique<CallerLine>(pair[0]));
  }
  for (auto& caller : callers) {
    ASSERT_TRUE(caller->Expect(kPressAnyKey)) << caller->received();
    caller->Type(" ");
  }
  // Everyone must be at the menu before anyone leaves, or the endings would not overlap.
  for (auto& caller : callers) ASSERT_TRUE(caller->Expect(kMainMenuPrompt));
  for (int i = 0; i < kNodes; ++i) {
    // Index 0 is node 1, so odd nodes go back to town and even nodes hang up.
    if (i % 2 == 0) {
      callers[i]->Type("t");
    } else {
      callers[i]->Close();
    }
  }
  for (auto& module : modules) EXPECT_EQ(module->Wait(), 0) << module->output();

  std::map<std::string, LogLine> byNode;
  for (const LogLine& line : LinesOf(site.module.read("kragrace.log")))
    EXPECT_TRUE(byNode.emplace(line.node, line).second) << "node " << line.node << " twice";
  ASSERT_EQ(byNode.size(), std::size_t(kNodes));
  for (int node = 1; node <= kNodes; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    // A missing node would get an empty line here, and the ending check would then fail.
    const LogLine& line = byNode[std::to_string(node)];
    const std::vector<std::string> drop = DosLines(site.host.read("INFO." + std::to_string(node)));
    ASSERT_GE(drop.size(), 8u);
    // An empty second part adds no space: "Sir" and "Gallop" give "Sir Gallop", "Sir" alone stays
    // "Sir".
    EXPECT_EQ(line.caller, drop[6] + (drop[7].empty() ? "" : " " + drop[7]));
    EXPECT_EQ(line.ending, node % 2 == 1 ? "back to town" : "dropped carrier");
  }
}

}  // namespace
