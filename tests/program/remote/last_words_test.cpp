#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_files.h"
#include "tests/support/remote_console.h"
#include "tests/support/remote_rig.h"

// What the module writes just before it ends reaches the caller, and the sysop's terminal
// shows the last screen before the module gives it back.

namespace {

// The module on a socket pair (or listening with telnet), and its caller.
struct LastWordsRun {
  LastWordsRun(const RemoteSite& site, const std::string& com1, bool console = false) {
    if (com1.starts_with("listen:")) {
      module =
          std::make_unique<ModuleProcess>(site, ModuleLaunch{.com1 = com1, .console = console});
      const int port = module->AnnouncedPort();
      if (port > 0)
        caller = std::make_unique<CallerLine>(ConnectLoopback(port), TelnetClient::Agree);
      return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    module = std::make_unique<ModuleProcess>(
        site, ModuleLaunch{.com1 = com1, .passFd = pair[1], .console = console});
    close(pair[1]);
    caller = std::make_unique<CallerLine>(pair[0]);
  }
  bool ready() const { return module && module->started() && caller; }
  // Everything the caller gets until the line closes.
  void ReadToTheEnd() {
    while (!caller->ended()) caller->Drain(100);
  }

  std::unique_ptr<ModuleProcess> module;
  std::unique_ptr<CallerLine> caller;
};

// Back to town from the main menu: the line end after the key is the caller's last text.
void BackToTown(const char* com1, bool fossil) {
  SCOPED_TRACE(std::string(com1) + (fossil ? ", FOSSIL" : ", UART"));
  RemoteSite site({.fossil = fossil, .titleArt = "TITLE\r\n"});
  ASSERT_TRUE(site.ready());
  LastWordsRun run(site, com1);
  ASSERT_TRUE(run.ready());
  CallerLine& caller = *run.caller;
  ASSERT_TRUE(caller.Expect(kPressAnyKey, nullptr, 30000)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt, nullptr, 30000)) << caller.received();
  caller.Type("t");
  EXPECT_EQ(run.module->Wait(), 0);
  run.ReadToTheEnd();
  EXPECT_TRUE(caller.received().ends_with(std::string(kMainMenuPrompt) + "\r\n"))
      << caller.received().substr(caller.received().size() - 80);
}

// A caller with one hit point naps in the stall until the Tall Man asks for a fee the caller
// cannot pay, then attacks until the Tall Man's strike kills: that strike is the last line.
void FatalStrike() {
  RemoteSite site({.titleArt = "TITLE\r\n"});
  ASSERT_TRUE(site.ready());
  site.module.write("kragrace.cfg", DosText({"8", "255", "0", "E"}));  // naps without end
  PlayerRecord record = site.Record();
  record.hitPoints = 1;
  record.hitMax = 1;
  record.gold = 0;
  record.level = 12;  // Gorvald Tusk only warns: the caller fights at once
  site.SetRecord(record);
  LastWordsRun run(site, "fd:3");
  ASSERT_TRUE(run.ready());
  CallerLine& caller = *run.caller;
  ASSERT_TRUE(caller.Expect(kPressAnyKey, nullptr, 30000)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt, nullptr, 30000)) << caller.received();
  caller.Type("s");
  // Every prompt on the way gets its answer until the module ends the visit.
  const std::vector<std::string> prompts = {kStablesPrompt, "says Tall Man. :", " in gold? ",
                                            kPressAnyKey,   "Press Any Key",    "Your Command, ",
                                            "<More>"};
  const char* answers[] = {"n", "t", "y", " ", " ", "a", " "};
  for (int steps = 0;; ++steps) {
    ASSERT_LT(steps, 2000) << "the Tall Man never struck";
    const int which = caller.Expect(prompts, nullptr, 30000);
    if (which < 0) break;
    caller.Type(answers[which]);
  }
  EXPECT_EQ(run.module->Wait(), 0);
  run.ReadToTheEnd();
  // The strike's line, and nothing after it.
  const std::string& received = caller.received();
  const std::size_t strike = received.rfind("Hits You with ");
  ASSERT_NE(strike, std::string::npos) << received.substr(received.size() - 200);
  EXPECT_EQ(received.find("\r\n", strike), received.size() - 2)
      << received.substr(received.size() - 200);
  EXPECT_TRUE(received.ends_with(" damage.\r\n")) << received.substr(received.size() - 200);
  EXPECT_EQ(site.Record().dead, 5);
}

// Without kragrace.cfg the caller gets the five lines after the alarm, and the sysop's
// terminal shows them before the module gives it back.
void ConfigurationMissing() {
  RemoteSite site;
  ASSERT_TRUE(site.ready());
  ASSERT_EQ(unlink(site.module.file("kragrace.cfg").c_str()), 0);
  LastWordsRun run(site, "fd:3", true);
  ASSERT_TRUE(run.ready());
  CallerLine& caller = *run.caller;
  ASSERT_TRUE(caller.Expect("Sounding Alarm For Sysop To Come the Computer\r\n", nullptr, 30000))
      << caller.received();
  EXPECT_EQ(run.module->Wait(45000), 0);
  run.ReadToTheEnd();
  const std::string lastWords =
      std::string(25, '*') +
      "You may not play this IGM until sysop has ran Config.exe for it,\r\n"
      "but Please leave the Sysop a Note about to run Config.exe for\r\n"
      "Gorvald Tusk's Dust Mile Version 2.00beta. \r\n"
      "Thank You,\r\n";
  const std::string& received = caller.received();
  const std::size_t at = received.find(lastWords);
  ASSERT_NE(at, std::string::npos) << received;
  // The signature line ends it.
  const std::string signature = received.substr(at + lastWords.size());
  EXPECT_GT(signature.size(), 2u);
  EXPECT_EQ(signature.find("\r\n"), signature.size() - 2) << signature;

  // The sysop's terminal drew the lines after the alarm before the module gave it back.
  for (const char* text : {"*************************You may not play this IGM until sysop",
                           "Gorvald Tusk's Dust Mile Version 2.00beta."}) {
    EXPECT_TRUE(SysopScreenShowed(run.module->output(), text)) << text;
  }
}

TEST(RemoteLastWords, WhatTheModuleWritesLastReachesTheCaller) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  struct TownCase {
    const char* com1;
    bool fossil;
  };
  constexpr TownCase kTown[] = {
      {"fd:3", false},
      {"fd:3", true},
      {"fd:3,baud=2400", false},
      {"listen:127.0.0.1:0,telnet", false},
  };
  // Independent processes: side by side, the alarm's half minute covering the rest.
  std::vector<std::thread> runs;
  runs.emplace_back(ConfigurationMissing);
  runs.emplace_back(FatalStrike);
  for (const TownCase& c : kTown) runs.emplace_back([&c] { BackToTown(c.com1, c.fossil); });
  for (std::thread& t : runs) t.join();
}

}  // namespace
