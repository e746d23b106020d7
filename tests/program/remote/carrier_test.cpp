#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/remote_console.h"
#include "tests/support/remote_rig.h"

// The caller's line dropping while the module waits, in every kind of wait and in every way
// a line can drop. Each run has the sysop's console on a pseudo-terminal, so the test sees
// what the sysop is told.

namespace {

constexpr char kCarrierMessage[] = "Carrier Dropped, returning TO BBS.";
// The abort path pauses this long on the sysop's screen before the module ends.
constexpr int kAbortPauseMs = 1000;
constexpr int kNoticeMs = 1000;  // the drop must be noticed within this

// How the line goes away.
enum class Drop : uint8_t { Close, Reset, EndOfFile, StopReading, HangUpSignal, PtyClosed };

// Where the caller is when the line drops.
enum class Moment : uint8_t { MenuKey, LineInput, PressAnyKey, Race, ScreenFile, Chat };

struct DropCase {
  const char* name;
  Moment moment;
  Drop drop;
  const char* com1;
};

constexpr DropCase kDrops[] = {
    {"menu key, close", Moment::MenuKey, Drop::Close, "listen:127.0.0.1:0,telnet,nopace"},
    {"line input, close", Moment::LineInput, Drop::Close, "listen:127.0.0.1:0,telnet,nopace"},
    {"press any key, close", Moment::PressAnyKey, Drop::Close, "listen:127.0.0.1:0,telnet,nopace"},
    {"race animation, close", Moment::Race, Drop::Close, "listen:127.0.0.1:0,telnet,baud=19200"},
    {"screen file, close", Moment::ScreenFile, Drop::Close, "listen:127.0.0.1:0,telnet,nopace"},
    {"chat, close", Moment::Chat, Drop::Close, "listen:127.0.0.1:0,telnet,nopace"},
    {"menu key, reset", Moment::MenuKey, Drop::Reset, "listen:127.0.0.1:0,nopace"},
    {"screen file, reset", Moment::ScreenFile, Drop::Reset, "listen:127.0.0.1:0,nopace"},
    {"menu key, end of file", Moment::MenuKey, Drop::EndOfFile, "fd:3,nopace"},
    {"screen file, broken pipe", Moment::ScreenFile, Drop::StopReading, "fd:3,nopace"},
    {"race animation, broken pipe", Moment::Race, Drop::StopReading, "fd:3,baud=19200"},
    {"menu key, hang-up signal", Moment::MenuKey, Drop::HangUpSignal, "fd:3,nopace"},
    {"line input, terminal closed", Moment::LineInput, Drop::PtyClosed, "pty,nopace"},
    {"menu key, standard input closed", Moment::MenuKey, Drop::EndOfFile, "stdio,nopace"},
};

// Standard input and output are the caller's, so the sysop has no screen of its own then.
// fd:3 is a socket pair; listen:... a TCP connection; pty a terminal.

// A title screen big enough to be mid-way when the line drops: a marker, then art.
std::string LongTitleArt() {
  std::string art = "\x1b[0;1;33mTITLE ART BEGINS\r\n";
  while (art.size() < 256 * 1024) art += "\x1b[0;32m\xb0\xb1\xb2\xdb\x1b[1;34m\xdb\xb2\xb1\xb0  ";
  return art;
}

// The caller's side of a pseudo-terminal line: the terminal the module announced, opened raw.
int OpenAnnouncedPty(const ModuleProcess& module) {
  const std::string announce = "Waiting for a caller on ";
  if (!module.WaitOutput(announce + "/dev/")) return -1;
  std::string text = module.output();
  std::size_t at = text.find(announce) + announce.size();
  for (int tries = 0; tries < 1000 && text.find_first_of("\r\n", at) == std::string::npos;
       ++tries) {
    usleep(2000);
    text = module.output();
  }
  const std::string name = text.substr(at, text.find_first_of("\r\n", at) - at);
  const int fd = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    termios raw{};
    tcgetattr(fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(fd, TCSANOW, &raw);
  }
  return fd;
}

// Brings the caller to the moment of the drop; false (with a failure) when it never came.
bool ReachMoment(Moment moment, CallerLine& caller, const ModuleProcess& module) {
  auto saw = [&caller](const std::string& text) {
    if (caller.Expect(text)) return true;
    ADD_FAILURE() << "never received \"" << text << "\"; received:\n" << caller.received();
    return false;
  };
  if (moment == Moment::ScreenFile) return saw("TITLE ART BEGINS");
  if (!saw(kPressAnyKey)) return false;
  if (moment == Moment::PressAnyKey) return true;
  caller.Type(" ");
  if (!saw(kMainMenuPrompt)) return false;
  switch (moment) {
    case Moment::LineInput:
      caller.Type("d");
      if (!saw(kBetPrompt)) return false;
      caller.Type("12");
      return saw("12");
    case Moment::Race:
      caller.Type("d");
      if (!saw(kBetPrompt)) return false;
      caller.Type("10\r");
      if (!saw(kLanePrompt)) return false;
      caller.Type("1\r");
      if (!saw("GO!!!!!!!!!!!!!!!")) return false;
      caller.Drain(100);
      return true;
    case Moment::Chat:
      module.ConsoleType("\x1bOQ");  // F2
      if (!saw("A higher power appears before you!")) return false;
      caller.Type("hello sysop");
      return saw("hello sysop");
    default:
      return true;
  }
}

void RunDrop(const DropCase& c) {
  SCOPED_TRACE(c.name);
  RemoteSite site({.titleArt = c.moment == Moment::ScreenFile ? LongTitleArt() : ""});
  ASSERT_TRUE(site.ready());
  // Flags that a cut-short visit clears.
  PlayerRecord record = site.Record();
  record.sleepsAtInn = 5;
  record.clearOnAbortFlag = 5;
  site.SetRecord(record);

  const std::string com1 = c.com1;
  const TelnetClient telnet =
      com1.find("telnet") != std::string::npos ? TelnetClient::Agree : TelnetClient::Off;
  const ModuleLaunch launch{.com1 = com1, .console = !com1.starts_with("stdio")};
  RemoteCall call(site, launch, telnet);
  ASSERT_TRUE(call.ready()) << call.module().output();
  ModuleProcess& module = call.module();
  const int port = call.port();
  std::unique_ptr<CallerLine> ptyLine;
  if (com1.starts_with("pty")) {
    const int fd = OpenAnnouncedPty(module);
    ASSERT_GE(fd, 0) << module.output();
    ptyLine = std::make_unique<CallerLine>(fd, telnet);
  }
  CallerLine& caller = ptyLine ? *ptyLine : *call.caller();

  if (!ReachMoment(c.moment, caller, module)) return;

  const auto dropped = std::chrono::steady_clock::now();
  switch (c.drop) {
    case Drop::Close:
    case Drop::PtyClosed:
      caller.Close();
      break;
    case Drop::Reset:
      caller.Reset();
      break;
    case Drop::EndOfFile:
      caller.ShutdownWrite();
      break;
    case Drop::StopReading:
      caller.ShutdownRead();
      break;
    case Drop::HangUpSignal:
      kill(module.pid(), SIGHUP);
      break;
  }
  const int code = module.Wait(10000);
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(module.endedAt() - dropped).count();
  EXPECT_EQ(code, 0) << SysopScreenText(module.output());
  EXPECT_LT(tookMs, kAbortPauseMs + kNoticeMs);
  std::printf("  %-32s ended %4lld ms after the drop\n", c.name, static_cast<long long>(tookMs));
  if (launch.console) {
    EXPECT_TRUE(SysopScreenShowed(module.output(), kCarrierMessage));
  }

  const PlayerRecord after = site.Record();
  EXPECT_EQ(after.sleepsAtInn, 0);
  EXPECT_EQ(after.clearOnAbortFlag, 0);
  EXPECT_TRUE(site.DropFileRewritten());
  EXPECT_EQ(site.DropLines().size(), 14u);
  if (port > 0) {
    EXPECT_TRUE(NothingListensOn(port));
  }
}

TEST(RemoteCarrier, LineDropAtEveryWaitEndsTheVisitAndSavesTheRecord) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  std::vector<std::thread> runs;
  for (const DropCase& c : kDrops) runs.emplace_back([&c] { RunDrop(c); });
  for (std::thread& t : runs) t.join();
  EXPECT_EQ(ChildProcessCount(), 0);
}

}  // namespace
