#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/remote_rig.h"

// A line slower than the module's output: the port's buffer fills, and every character still
// reaches the caller, in order.

namespace {

constexpr int kBaud = 2400;

// Colour art of about 3 KB, well beyond the port's transmit buffer, in fewer than 23 lines
// (so the title screen is not paged), opened and closed by markers.
std::string SlowLineArt() {
  std::string art = "<ART BEGINS>\r\n";
  for (int line = 0; line < 14; ++line) {
    for (int cell = 0; cell < 20; ++cell) {
      art += "\x1b[0;3" + std::to_string((line + cell) % 8) + "m";
      art += char(0xB0 + (cell + line) % 48);
      art += char(0xDB);
      art += char('A' + line);
      art += char('a' + cell);
    }
    art += "\r\n";
  }
  return art + "<ART ENDS>";
}

void ShowOnSlowLine(bool fossil) {
  SCOPED_TRACE(fossil ? "FOSSIL" : "UART");
  const std::string art = SlowLineArt();
  RemoteSite site({.fossil = fossil, .titleArt = art});
  ASSERT_TRUE(site.ready());
  RemoteCall call(site, {.com1 = "fd:3,baud=" + std::to_string(kBaud)});
  ASSERT_TRUE(call.ready());
  ModuleProcess& module = call.module();
  CallerLine& caller = *call.caller();

  ASSERT_TRUE(caller.Expect("<ART BEGINS>", nullptr, 30000)) << caller.received();
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(caller.Expect("<ART ENDS>", nullptr, 60000)) << caller.received();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // The line really was slower than the module: the art took its time at 10 bits a byte.
  EXPECT_GT(seconds, 0.9 * double(art.size() - 12) * 10 / kBaud);
  EXPECT_NE(caller.received().find(art), std::string::npos) << caller.received();

  ASSERT_TRUE(caller.Expect(kPressAnyKey, nullptr, 30000));
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt, nullptr, 30000));
  caller.Type("t");
  EXPECT_EQ(module.Wait(30000), 0);
}

TEST(RemotePacing, EveryByteOfAScreenFileReachesA2400BaudCaller) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  std::thread uart([] { ShowOnSlowLine(false); });
  std::thread fossil([] { ShowOnSlowLine(true); });
  uart.join();
  fossil.join();
}

}  // namespace
