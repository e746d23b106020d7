#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/remote_rig.h"

// The key that answers "Press any key" is taken there, whichever UART the line has: with a
// FIFO the UART shows a received byte well before its interrupt hands it to the driver.

namespace {

struct LeakCase {
  const char* com1;
  bool fossil;
};

// S at the title screen's prompt is not a choice of the main menu that follows.
void KeyStaysAtThePrompt(const LeakCase& c) {
  SCOPED_TRACE(std::string(c.com1) + (c.fossil ? ", FOSSIL" : ", UART"));
  RemoteSite site({.fossil = c.fossil, .titleArt = "TITLE\r\n"});
  ASSERT_TRUE(site.ready());
  RemoteCall call(site, {.com1 = c.com1});
  ASSERT_TRUE(call.ready());
  ModuleProcess& module = call.module();
  CallerLine& caller = *call.caller();
  ASSERT_TRUE(caller.Expect(kPressAnyKey, nullptr, 30000)) << caller.received();
  caller.Type("s");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt, nullptr, 30000)) << caller.received();
  // The menu still waits for its key: T takes the caller back to town, and the S never
  // opened the stables.
  caller.Drain(500);
  caller.Type("t");
  EXPECT_EQ(module.Wait(), 0);
  caller.Drain(200);
  EXPECT_EQ(caller.received().find(kStablesPrompt), std::string::npos) << "the S chose the stables";
}

TEST(RemotePressAnyKey, TheKeyIsTakenAtThePromptOnEveryUart) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  constexpr LeakCase kCases[] = {
      {"fd:3", false},             // 16550A, FIFO on
      {"fd:3,baud=2400", false},   // a slow line: the FIFO's time-out comes late
      {"fd:3,nopace", false},      // no pacing: the receiver still runs at divisor 1
      {"fd:3,uart=16450", false},  // no FIFO
      {"fd:3", true},              // FOSSIL
  };
  std::vector<std::thread> runs;
  for (const LeakCase& c : kCases) runs.emplace_back([&c] { KeyStaysAtThePrompt(c); });
  for (std::thread& t : runs) t.join();
}

}  // namespace
