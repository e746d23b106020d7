#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/clock.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "tests/support/host_files.h"
#include "tests/support/machine_rig.h"
#include "tests/support/remote_console.h"
#include "tests/support/remote_rig.h"

// The sysop at the console of a remote visit: F10 sends the caller back, and the sysop's
// typing does not keep a silent caller's line open.

namespace {

// The sysop presses F10 at the main menu; the caller gets the two lines at once on every
// line speed, also while a slow line still has most of the menu to send (the shutdown
// discards what was not sent, so the lines must have left by then).
struct KickOffCase {
  const char* com1;
  bool menuQueued;  // F10 as soon as the menu starts arriving
};

void KickOff(const KickOffCase& c) {
  SCOPED_TRACE(std::string(c.com1) + (c.menuQueued ? ", menu still queued" : ""));
  RemoteSite site({.titleArt = "TITLE\r\n", .marked = true});
  ASSERT_TRUE(site.ready());
  RemoteCall call(site, {.com1 = c.com1, .console = true});
  ASSERT_TRUE(call.ready());
  ModuleProcess& module = call.module();
  CallerLine& caller = *call.caller();
  ASSERT_TRUE(caller.Expect(kPressAnyKey, nullptr, 30000)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(c.menuQueued ? "\x0c" : kMainMenuPrompt, nullptr, 30000));

  module.ConsoleType("\x1b[21~");  // F10
  const auto pressed = std::chrono::steady_clock::now();
  EXPECT_EQ(module.Wait(10000), 0);
  EXPECT_LT(
      std::chrono::duration_cast<std::chrono::milliseconds>(module.endedAt() - pressed).count(),
      1000);
  // The caller's last bytes are the two lines.
  const std::string lines = "\r\nReturning TO BBS, please stAND-by....\r\n";
  caller.Drain(200);
  EXPECT_TRUE(caller.ended());
  EXPECT_TRUE(caller.received().ends_with(lines)) << caller.received();
  if (!c.menuQueued) {
    std::string after;
    ASSERT_TRUE(caller.Expect(lines, &after, 0));
    EXPECT_EQ(after, lines);  // the whole menu, then the lines
  }
  // Not a cut-short visit: the record is written as it stood, its flags unchanged.
  EXPECT_EQ(site.Record().sleepsAtInn, kMarkedSleepsAtInn);
  EXPECT_EQ(site.Record().clearOnAbortFlag, 5);
  EXPECT_TRUE(site.DropFileRewritten());
}

TEST(RemoteSysop, F10SendsTheCallerBackWithTwoLines) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  constexpr KickOffCase kCases[] = {
      {"fd:3,nopace", false},
      {"fd:3", false},
      {"fd:3,baud=2400", false},
      {"fd:3,baud=2400", true},
  };
  std::vector<std::thread> runs;
  for (const KickOffCase& c : kCases) runs.emplace_back([&c] { KickOff(c); });
  for (std::thread& t : runs) t.join();
}

// The module in this test process under the virtual clock, its caller on a socket pair.
// The sysop types a key every ten seconds; the caller types nothing after the title screen.
struct SilentCaller {
  static inline int64_t menuShownMs = -1;
  static inline int sysopKeys = 0;
  static inline int64_t nextKeyMs = 0;

  static void AtIdle() {
    const int64_t now = ClockMonotonicMs();
    const std::string screen = ScreenText();
    if (menuShownMs < 0 && screen.find("So, Where Do You Want To Go Today?") != std::string::npos) {
      menuShownMs = now;
      nextKeyMs = now + 10000;
    }
    if (menuShownMs >= 0 && now >= nextKeyMs) {
      KeyboardPush('x');  // no menu key: read and ignored
      ++sysopKeys;
      nextKeyMs = now + 10000;
    }
  }
};

TEST(RemoteSysop, KeyboardTimeoutAfter180SecondsWithoutACallerKey) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "the host tool is not built";
  RemoteSite site({.marked = true});
  ASSERT_TRUE(site.ready());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The caller presses a key at the title screen, then types nothing more.
  std::thread caller([fd = pair[0]] {
    CallerLine line(dup(fd));
    if (line.Expect(kPressAnyKey)) line.Type(" ");
    line.Drain(1000000);
  });
  setenv("KRAGRACE_COM1", ("fd:" + std::to_string(pair[1]) + ",nopace").c_str(), 1);
  TestBoard();  // the idle hook is set on the test binary's board
  SetIdleHook(SilentCaller::AtIdle);

  int code;
  {
    WorkingDir cwd(site.host.path());
    code = RunModule(site.module.path(), {"1", site.hostDir()});
  }
  const int64_t endedMs = ClockMonotonicMs();
  SetIdleHook(nullptr);
  unsetenv("KRAGRACE_COM1");
  shutdown(pair[1], SHUT_RDWR);
  caller.join();
  close(pair[0]);
  close(pair[1]);

  EXPECT_EQ(code, 0);
  ASSERT_GE(SilentCaller::menuShownMs, 0);
  // 180 seconds after the caller's last key (the menu follows it within moments), then the
  // abort's one-second pause; had the sysop's keys restarted the time-out, it would have come
  // 180 seconds after the last of them. The cleared flags show the abort path (the time
  // limit is an hour away, the line is still up).
  const int64_t silentMs = endedMs - SilentCaller::menuShownMs;
  EXPECT_GE(silentMs, 180000 + 1000 - 500);
  EXPECT_LE(silentMs, 180000 + 1000 + 200);
  EXPECT_GE(SilentCaller::sysopKeys, 17);
  EXPECT_EQ(KeyboardPending(), 0);  // every key of the sysop was read
  EXPECT_EQ(site.Record().sleepsAtInn, 0);
  EXPECT_EQ(site.Record().clearOnAbortFlag, 0);
}

}  // namespace
