#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/remote_rig.h"

// A telnet caller on a listening port: what the telnet layer keeps out of the game, what it
// escapes, and how Enter arrives.

namespace {

const std::string kIacText(1, char(kIac));

std::string Command(uint8_t verb, uint8_t option) {
  return {char(kIac), char(verb), char(option)};
}

// The module listening with telnet on a port of its choosing, and the caller connected.
RemoteCall TelnetRun(const RemoteSite& site, TelnetClient client = TelnetClient::Agree,
                     const std::string& com1 = "listen:127.0.0.1:0,telnet,nopace") {
  return RemoteCall(site, {.com1 = com1}, client);
}

// From the main menu into the headstone prompt.
void ToEpitaph(CallerLine& caller) {
  caller.Type("g");
  ASSERT_TRUE(caller.Expect(kGraveyardPrompt)) << caller.received();
  caller.Type("w");
  ASSERT_TRUE(caller.Expect(kEpitaphPrompt)) << caller.received();
}

std::string Headstone(const std::string& epitaph) {
  return "Sir Gallop`2's tombstone reads, \"`0" + epitaph + "`2\"";
}

TEST(RemoteTelnet, CommandsStayOutOfTheGameAndFfIsEscapedBothWays) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  // The title screen carries three FFh bytes between two markers.
  RemoteSite site({.titleArt = "FF>\xff\xff\xff<FF\r\n"});
  ASSERT_TRUE(site.ready());
  RemoteCall run = TelnetRun(site);
  ASSERT_TRUE(run.ready()) << run.module().output();
  CallerLine& caller = *run.caller();
  ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
  EXPECT_NE(caller.raw().find("FF>" + std::string(6, char(kIac)) + "<FF"), std::string::npos);
  EXPECT_NE(caller.received().find("FF>\xff\xff\xff<FF"), std::string::npos);

  // Negotiation at a key wait, then in the middle of a line, one command split over reads.
  caller.SendRaw(Command(kWill, 31) + Command(kDo, 24));
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  ToEpitaph(caller);
  caller.SendRaw("H" + Command(kWill, 31) + "i");
  caller.SendRaw(kIacText + std::string{char(kSb), 31, 0, 80, 0, 24} + kIacText +
                 std::string(1, char(kSe)));
  for (char part : {char(kIac), char(kDo), char(24)}) {
    caller.Drain(30);
    caller.SendRaw(std::string(1, part));
  }
  caller.Drain(30);
  caller.SendRaw(" there" + kIacText + "\xf1" + "\r");  // IAC NOP
  std::string echo;
  ASSERT_TRUE(caller.Expect(kGraveyardPrompt, &echo)) << caller.received();
  // The echo follows the move into the input field.
  const std::size_t field = echo.find("\x1b[2;1f");
  ASSERT_NE(field, std::string::npos) << echo;
  EXPECT_EQ(echo.substr(field + 6, 10), "Hi there\r\n") << echo;

  // IAC IAC is one FFh: not a line key, so the line holds one "." for it.
  caller.Type("w");
  ASSERT_TRUE(caller.Expect(kEpitaphPrompt)) << caller.received();
  caller.Type(
      "A\xff"
      "B\r");
  ASSERT_TRUE(caller.Expect(kGraveyardPrompt)) << caller.received();
  caller.Type("r");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  caller.Type("t");
  EXPECT_EQ(run.module().Wait(), 0);
  EXPECT_EQ(site.Headstones(), (std::vector<std::string>{Headstone("Hi there"), Headstone("A.B")}));
}

TEST(RemoteTelnet, EnterAsCrLfOrCrNulIsOneCarriageReturn) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  RemoteSite site;
  ASSERT_TRUE(site.ready());
  RemoteCall run = TelnetRun(site);
  ASSERT_TRUE(run.ready()) << run.module().output();
  CallerLine& caller = *run.caller();
  ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();

  // A line input right after another: a stray line feed would start the lane with ".".
  // The CR and its LF also arrive in separate reads.
  caller.Type("d");
  ASSERT_TRUE(caller.Expect(kBetPrompt)) << caller.received();
  caller.Type("10\r");
  caller.Drain(50);
  caller.Type("\n");
  ASSERT_TRUE(caller.Expect(kLanePrompt)) << caller.received();
  caller.Type(std::string("1\r\0", 3));
  std::string echo;
  ASSERT_TRUE(caller.Expect("\r\n", &echo)) << caller.received();
  EXPECT_EQ(echo, "1\r\n");
  ASSERT_TRUE(caller.Expect("GO!!!!!!!!!!!!!!!")) << caller.received();
  ASSERT_TRUE(caller.Expect(kBetPrompt, nullptr, 30000)) << caller.received();
  caller.Type("0\r\n");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();

  ToEpitaph(caller);
  caller.Type("One\r\n");
  ASSERT_TRUE(caller.Expect(kGraveyardPrompt)) << caller.received();
  caller.Type("w");
  ASSERT_TRUE(caller.Expect(kEpitaphPrompt)) << caller.received();
  caller.Type(std::string("Two\r\0", 5));
  ASSERT_TRUE(caller.Expect(kGraveyardPrompt)) << caller.received();
  caller.Type("r");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  caller.Type("t");
  EXPECT_EQ(run.module().Wait(), 0);
  EXPECT_EQ(site.Headstones(), (std::vector<std::string>{Headstone("One"), Headstone("Two")}));
}

// Enter's second byte comes in a read of its own, after the door has acted on the CR: it
// saved a headstone and drew the menu, or searched the graves and asks for a key. Nothing
// of it reaches the door; the prompt still waits for the caller's key.
void SecondByteAfterTheDoorActed(const std::string& second, bool fossil) {
  SCOPED_TRACE((second == "\n" ? "CR LF, " : "CR NUL, ") + std::string(fossil ? "FOSSIL" : "UART"));
  RemoteSite site({.fossil = fossil, .titleArt = "TITLE\r\n"});
  ASSERT_TRUE(site.ready());
  RemoteCall run = TelnetRun(site, TelnetClient::Agree, "listen:127.0.0.1:0,telnet");
  ASSERT_TRUE(run.ready()) << run.module().output();
  CallerLine& caller = *run.caller();
  ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  ToEpitaph(caller);
  caller.Type("One\r");
  ASSERT_TRUE(caller.Expect(kGraveyardPrompt)) << caller.received();
  caller.Drain(100);
  caller.SendRaw(second);
  caller.Type("s");
  ASSERT_TRUE(caller.Expect("(1-8): ")) << caller.received();
  caller.Type("1\r");
  ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
  caller.Drain(100);
  caller.SendRaw(second);
  caller.Drain(700);
  std::string after;
  EXPECT_FALSE(caller.Expect(kGraveyardPrompt, &after, 0))
      << "the prompt took Enter's " << +second[0];
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kGraveyardPrompt)) << caller.received();
  caller.Type("r");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  caller.Type("t");
  EXPECT_EQ(run.module().Wait(), 0);
  EXPECT_EQ(site.Headstones(), std::vector<std::string>{Headstone("One")});
}

TEST(RemoteTelnet, EnterSplitAroundTheDoorsWorkIsOneCarriageReturn) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  std::vector<std::thread> runs;
  for (const std::string& second : {std::string(1, '\0'), std::string("\n")}) {
    for (bool fossil : {false, true}) {
      runs.emplace_back([second, fossil] { SecondByteAfterTheDoorActed(second, fossil); });
    }
  }
  for (std::thread& t : runs) t.join();
}

TEST(RemoteTelnet, ClientRefusingEveryOptionStillPlays) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  RemoteSite site;
  ASSERT_TRUE(site.ready());
  RemoteCall run = TelnetRun(site, TelnetClient::Refuse);
  ASSERT_TRUE(run.ready()) << run.module().output();
  PlayShortVisit(*run.caller(), "No options");
  EXPECT_EQ(run.module().Wait(), 0);
  EXPECT_EQ(site.Headstones(), std::vector<std::string>{Headstone("No options")});
  // The offers were made once and, refused, not pressed again.
  const std::vector<TelnetCommand> offered = {{kWill, kOptEcho}, {kWill, kOptSga}};
  EXPECT_EQ(run.caller()->commands(), offered);
}

}  // namespace
