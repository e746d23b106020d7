#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/remote_console.h"
#include "tests/support/remote_rig.h"

// The built module in every kind of wait, ended in every way: SIGTERM ends the visit as the
// sysop's F10 does, SIGHUP and a closed line as a lost carrier does, each within a second
// (the lost carrier's message then stands a second on the sysop's screen); and a wait that
// lasts costs next to no processor time, whatever the caller and the console do.

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNoticeMs = 1000;      // an ending is acted on within this
constexpr int kAbortPauseMs = 1000;  // the lost carrier's message stands this long
// A wait that lasts: processor time over kIdleMeasureMs as a share of it. The bound is a
// behaviour check (a spinning wait takes a whole core), not the benchmark's figure.
constexpr int kIdleMeasureMs = 2000;
constexpr double kIdleShareBound = 0.2;

int64_t MsSince(Clock::time_point from, Clock::time_point to = Clock::now()) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The line's own buffers are made small, so that a caller who stops reading stalls it soon.
constexpr int kLineBuffer = 8192;

// A title screen far bigger than those buffers, without line feeds (so no page prompt
// stops it), every piece numbered so that a lost or reordered byte shows.
std::string LongTitleArt() {
  std::string art = "\x1b[0;1;33mTITLE ART BEGINS\r\n";
  for (int i = 0; art.size() < 128 * 1024; ++i)
    art += "\x1b[0;3" + std::to_string(i % 8) + "m\xb0\xb1\xb2\xdb " + std::to_string(i) + "\r";
  return art;
}

// --- Waits while a caller is on the line ----------------------------------------------------

enum class Wait : uint8_t {
  StalledLine,  // PutChar waits for room: the caller stopped reading a long screen file
  SlowLine,     // PutChar waits for room on a 2400 baud line during a long screen file
  PressAnyKey,  // the title screen's "Press any key"
  RacePause,    // the three seconds after a race
  ConfigAlarm,  // the half-minute alarm without kragrace.cfg
  GhostMarker,  // the ghost's marker wait, for a marker that cannot be removed
};
enum class Ending : uint8_t { Terminate, HangUp, LineClosed };

struct WaitCase {
  const char* name;
  Wait wait;
  Ending ending;
  const char* com1;  // fd:3 (a socket pair) or stdio (two pipes)
};

constexpr WaitCase kCases[] = {
    {"stalled line, SIGTERM", Wait::StalledLine, Ending::Terminate, "fd:3,nopace"},
    {"stalled line, SIGHUP", Wait::StalledLine, Ending::HangUp, "fd:3,nopace"},
    {"stalled line, line closed", Wait::StalledLine, Ending::LineClosed, "fd:3,nopace"},
    {"stalled line, FOSSIL, SIGTERM", Wait::StalledLine, Ending::Terminate, "fd:3,nopace"},
    {"stalled stdio line, SIGTERM", Wait::StalledLine, Ending::Terminate, "stdio,nopace"},
    {"slow line, SIGTERM", Wait::SlowLine, Ending::Terminate, "fd:3,baud=2400"},
    {"press any key, SIGTERM", Wait::PressAnyKey, Ending::Terminate, "fd:3,nopace"},
    {"race pause, SIGTERM", Wait::RacePause, Ending::Terminate, "fd:3,nopace"},
    {"race pause, SIGHUP", Wait::RacePause, Ending::HangUp, "fd:3,nopace"},
    {"configuration alarm, SIGTERM", Wait::ConfigAlarm, Ending::Terminate, "fd:3,nopace"},
    {"configuration alarm, SIGHUP", Wait::ConfigAlarm, Ending::HangUp, "fd:3,nopace"},
    {"ghost's marker, SIGTERM", Wait::GhostMarker, Ending::Terminate, "fd:3,nopace"},
    {"ghost's marker, SIGHUP", Wait::GhostMarker, Ending::HangUp, "fd:3,nopace"},
    {"ghost's marker, line closed", Wait::GhostMarker, Ending::LineClosed, "fd:3,nopace"},
};

bool Lasts(Wait wait) {
  return wait == Wait::StalledLine || wait == Wait::PressAnyKey || wait == Wait::ConfigAlarm ||
         wait == Wait::GhostMarker;
}

// Brings the caller into the wait; false (with a failure) when it never came.
bool EnterWait(Wait wait, CallerLine& caller) {
  auto saw = [&caller](const std::string& text) {
    if (caller.Expect(text, nullptr, 30000)) return true;
    ADD_FAILURE() << "never received \"" << text << "\"; received:\n" << caller.received();
    return false;
  };
  switch (wait) {
    case Wait::StalledLine:
      if (!saw("TITLE ART BEGINS")) return false;
      usleep(300000);  // reads nothing more: the socket and the module's buffers fill
      return true;
    case Wait::SlowLine:
      return saw("TITLE ART BEGINS");
    case Wait::PressAnyKey:
      return saw(kPressAnyKey);
    case Wait::ConfigAlarm:
      return saw("Please Wait...  Sounding Alarm For Sysop To Come the Computer");
    case Wait::RacePause:
    case Wait::GhostMarker:
      break;
  }
  if (!saw(kPressAnyKey)) return false;
  caller.Type(" ");
  if (!saw(kMainMenuPrompt)) return false;
  if (wait == Wait::RacePause) {
    caller.Type("d");
    if (!saw(kBetPrompt)) return false;
    caller.Type("10\r");
    if (!saw(kLanePrompt)) return false;
    caller.Type("1\r");
    return caller.Expect(std::vector<std::string>{"The One and Only Winner", "The Winners are"},
                         nullptr, 30000) >= 0;
  }
  caller.Type("g");
  if (!saw(kGraveyardPrompt)) return false;
  caller.Type("w");
  if (!saw(kEpitaphPrompt)) return false;
  caller.Type("I am a ghost.\r");
  if (!saw("forest fights for one player's stats? (Y/N):")) return false;
  caller.Type("y");
  if (!saw("Who?")) return false;
  caller.Type("gallop\r");
  return saw("gallop\r\n");
}

void RunWait(const WaitCase& c) {
  SCOPED_TRACE(c.name);
  const bool fossil = std::string(c.name).find("FOSSIL") != std::string::npos;
  const bool art = c.wait == Wait::StalledLine || c.wait == Wait::SlowLine;
  RemoteSite site({.fossil = fossil, .titleArt = art ? LongTitleArt() : "", .marked = true});
  ASSERT_TRUE(site.ready());
  if (c.wait == Wait::ConfigAlarm) unlink(site.module.file("kragrace.cfg").c_str());
  if (c.wait == Wait::GhostMarker) mkdir(site.host.file("player.daX").c_str(), 0755);

  RemoteCall call(site, {.com1 = c.com1}, TelnetClient::Off, kLineBuffer);
  ASSERT_TRUE(call.ready());
  ModuleProcess& module = call.module();
  CallerLine& caller = *call.caller();
  if (!EnterWait(c.wait, caller)) return;

  if (Lasts(c.wait)) {
    usleep(300000);
    ASSERT_TRUE(module.running()) << module.output();
    const double share = CpuShareOver(module.pid(), kIdleMeasureMs);
    EXPECT_LT(share, kIdleShareBound) << "of a core while waiting";
    std::printf("  %-34s waited at %5.2f %% of a core\n", c.name, share * 100);
  }
  const auto event = Clock::now();
  switch (c.ending) {
    case Ending::Terminate:
      kill(module.pid(), SIGTERM);
      break;
    case Ending::HangUp:
      kill(module.pid(), SIGHUP);
      break;
    case Ending::LineClosed:
      caller.Close();
      break;
  }
  const int code = module.Wait(10000);
  const int64_t tookMs = MsSince(event, module.endedAt());
  EXPECT_EQ(code, 0) << module.output();
  const bool aborted = c.ending != Ending::Terminate;
  EXPECT_LT(tookMs, kNoticeMs + (aborted ? kAbortPauseMs : 0));
  std::printf("  %-34s ended %4lld ms after the event\n", c.name, static_cast<long long>(tookMs));
  // A lost carrier saves the record the abort's way; SIGTERM, like F10, as it stood.
  EXPECT_EQ(site.Record().sleepsAtInn, aborted ? 0 : kMarkedSleepsAtInn);
  EXPECT_TRUE(site.DropFileRewritten());
  EXPECT_EQ(site.DropLines().size(), 14u);
  EXPECT_FALSE(site.module.exists("player." + std::to_string(site.player())));
}

TEST(RemoteWaits, EveryWaitEndsOnSignalsAndALostLineAndIdlesMeanwhile) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  std::vector<std::thread> runs;
  for (const WaitCase& c : kCases) runs.emplace_back([&c] { RunWait(c); });
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(ChildProcessCount(), 0);
}

// A caller who stops reading in the middle of a long screen file and reads again later gets
// every byte, in order, and plays on.
TEST(RemoteWaits, AStalledCallerWhoReadsAgainGetsEverythingInOrder) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  const std::string art = LongTitleArt();
  for (const char* com1 : {"fd:3,nopace", "stdio,nopace"}) {
    SCOPED_TRACE(com1);
    RemoteSite site({.titleArt = art});
    ASSERT_TRUE(site.ready());
    RemoteCall call(site, {.com1 = com1}, TelnetClient::Off, kLineBuffer);
    ASSERT_TRUE(call.ready());
    ModuleProcess& module = call.module();
    CallerLine& caller = *call.caller();
    ASSERT_TRUE(caller.Expect("TITLE ART BEGINS", nullptr, 30000)) << caller.received();
    usleep(1500000);  // the caller reads nothing for a while
    ASSERT_TRUE(module.running());
    std::string shown;
    ASSERT_TRUE(caller.Expect(kPressAnyKey, &shown, 60000)) << module.output();
    const std::string afterBegins = art.substr(art.find("TITLE ART BEGINS") + 16);
    EXPECT_EQ(shown.substr(0, afterBegins.size()), afterBegins);
    caller.Type(" ");
    ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
    caller.Type("t");
    EXPECT_EQ(module.Wait(10000), 0) << module.output();
  }
}

// --- The sysop's terminal going away --------------------------------------------------------

// The module at a pseudo-terminal of its own (ModuleLaunch::console) that the test can
// close or stop reading.

// Waits until the sysop's screen shows text.
bool SysopSaw(const ModuleProcess& module, const std::string& text, int timeoutMs = 20000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (SysopScreenText(module.output()).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

TEST(ConsoleGoesAway, ALocalVisitEndsAsALostCarrierDoes) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  for (bool atMenu : {false, true}) {
    SCOPED_TRACE(atMenu ? "at the main menu" : "at press any key");
    RemoteSite site({.com = 0, .marked = true});  // a visit at the console only
    ASSERT_TRUE(site.ready());
    ModuleProcess run(site, {.console = true});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(SysopSaw(run, "Press any key to continue."));
    if (atMenu) {
      run.ConsoleType(" ");
      ASSERT_TRUE(SysopSaw(run, "Where Do You Want To Go Today?"));
    }
    usleep(200000);
    const auto closed = Clock::now();
    run.CloseConsole();
    EXPECT_EQ(run.Wait(10000), 0);
    EXPECT_LT(MsSince(closed, run.endedAt()), kNoticeMs + kAbortPauseMs);
    EXPECT_EQ(site.Record().sleepsAtInn, 0);  // saved the lost carrier's way
    EXPECT_TRUE(site.DropFileRewritten());
    EXPECT_EQ(site.DropLines().size(), 14u);
  }
}

TEST(ConsoleGoesAway, TheRemoteCallerPlaysOnAndTheNodeIdles) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  RemoteSite site;
  ASSERT_TRUE(site.ready());
  RemoteCall call(site, {.com1 = "fd:3,nopace", .console = true});
  ASSERT_TRUE(call.ready());
  ModuleProcess& run = call.module();
  CallerLine& caller = *call.caller();
  ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
  run.CloseConsole();  // the sysop's window closes: EOF, EIO, POLLHUP and SIGHUP
  usleep(500000);
  const double share = CpuShareOver(run.pid(), kIdleMeasureMs);
  EXPECT_LT(share, kIdleShareBound) << "of a core at press any key without a console";
  std::printf("  remote caller at press any key, console gone: %5.2f %% of a core\n", share * 100);
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  ASSERT_TRUE(RoundTheStables(caller));
  caller.Type("t");
  EXPECT_EQ(run.Wait(10000), 0);
  EXPECT_TRUE(site.module.exists("plyrace.dat"));  // the normal end
}

// A sysop's terminal that stops reading (a stalled ssh session) holds nothing up: the
// caller gets screen after screen, the node idles, SIGTERM ends the visit.
TEST(ConsoleGoesAway, AConsoleThatStopsReadingHoldsNothingUp) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  RemoteSite site;
  ASSERT_TRUE(site.ready());
  RemoteCall call(site, {.com1 = "fd:3,nopace", .console = true});
  ASSERT_TRUE(call.ready());
  ModuleProcess& run = call.module();
  CallerLine& caller = *call.caller();
  ASSERT_TRUE(SysopSaw(run, "Gorvald"));
  run.StopReadingConsole();
  ASSERT_TRUE(caller.Expect(kPressAnyKey, nullptr, 30000)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt, nullptr, 30000)) << caller.received();
  // Screen after screen, far more than the terminal holds unread.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(RoundTheStables(caller, 10000)) << i;
  usleep(500000);
  const double share = CpuShareOver(run.pid(), kIdleMeasureMs);
  EXPECT_LT(share, kIdleShareBound) << "of a core at the main menu, the console not reading";
  const auto event = Clock::now();
  kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.Wait(10000), 0);
  EXPECT_LT(MsSince(event, run.endedAt()), kNoticeMs);
  caller.Drain(200);
  EXPECT_NE(caller.received().find("Returning TO BBS, please stAND-by...."), std::string::npos);
}

}  // namespace
