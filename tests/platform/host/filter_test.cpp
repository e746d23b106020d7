/*
 * Pushes raw bytes through a wire and compares what comes out at the other end. The fixture opens
 * a wire for each test, which switches on telnet, UTF-8 or both before any traffic; Receive then
 * plays the caller and Send the program. Turning telnet on queues option offers at once, so tests
 * that compare output take those bytes away first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/wire.h"
#include "platform/pc/machine.h"
#include "tests/support/machine_rig.h"

// What the telnet and UTF-8 handling of a wire make of the bytes in each direction, on the
// in-memory endpoint.

namespace {

class WireFilterTest : public ::testing::Test {
 protected:
  MachineRig rig;
  void SetUp() override {
    UseVirtualClock(0);
    wire = WireOpenMemory();
  }
  void TearDown() override { WireClose(wire); }

  // Feeds each chunk as a separate read and returns everything decoded.
  std::string Receive(const std::vector<std::string>& chunks) {
    std::string got;
    // The wire is drained after each chunk, so a command, line ending or character cut at a chunk
    // border has to be held by the wire until the next feed.
    for (const std::string& chunk : chunks) {
      WireMemoryFeed(wire, chunk);
      WirePoll(wire, MachineNowUs());
      while (WireAvailable(wire) > 0) got.push_back(char(WireTake(wire)));
    }
    return got;
  }

  std::string Send(const std::string& bytes) {
    for (char c : bytes) WireSend(wire, uint8_t(c));
    WirePoll(wire, MachineNowUs());
    return WireMemoryTakeSent(wire);
  }

  Wire* wire = nullptr;
};

const std::string kIac = "\xFF";

TEST_F(WireFilterTest, TelnetOffersEchoAndSuppressGoAheadAtTheStart) {
  WireSetTelnet(wire, true);
  const std::string sent = WireMemoryTakeSent(wire);
  EXPECT_NE(sent.find("\xFF\xFB\x01"), std::string::npos);  // IAC WILL ECHO
  EXPECT_NE(sent.find("\xFF\xFB\x03"), std::string::npos);  // IAC WILL SGA
}

struct TelnetInCase {
  const char* name;
  std::vector<std::string> chunks;
  std::string expected;
};

TEST_F(WireFilterTest, TelnetKeepsNegotiationOutOfTheInput) {
  // In "\r\r\n" the first CR stands alone and the second absorbs the LF, leaving two CRs.
  const TelnetInCase cases[] = {
      {"command split across reads", {"a" + kIac, "\xFD", std::string("\x01") + "b"}, "ab"},
      {"IAC IAC is one FFh", {kIac + kIac + "z"}, "\xFFz"},
      {"IAC IAC split", {kIac, kIac + "z"}, "\xFFz"},
      {"Enter as CR LF", {"x\r\n"}, "x\r"},
      {"Enter as CR NUL split", {"\r", std::string(1, '\0') + "y"}, "\ry"},
      {"CR CR LF", {"\r\r\n"}, "\r\r"},
      {"LF alone stays", {"\n"}, "\n"},
      {"subnegotiation",
       {kIac + "\xFA\x18" + std::string(1, '\0') + "VT100" + kIac + "\xF0ok"},
       "ok"},
      {"a client refusing everything",
       {kIac + "\xFE\x01" + kIac + "\xFE\x03" + kIac + "\xFC\x01hi"},
       "hi"},
      {"no-operation and are-you-there", {"p" + kIac + "\xF1q" + kIac + "\xF6r"}, "pqr"},
  };
  for (const TelnetInCase& c : cases) {
    // A new wire for each case keeps a pending CR or half-read command out of the next; TearDown
    // closes the last one.
    WireClose(wire);
    wire = WireOpenMemory();
    WireSetTelnet(wire, true);
    WireMemoryTakeSent(wire);
    EXPECT_EQ(Receive(c.chunks), c.expected) << c.name;
  }
}

TEST_F(WireFilterTest, TelnetDoublesFFhOnOutput) {
  WireSetTelnet(wire, true);
  WireMemoryTakeSent(wire);
  // The literal is split because the hex escape would otherwise take the b as another digit.
  EXPECT_EQ(Send("a\xFF"
                 "b"),
            "a\xFF\xFF"
            "b");
}

TEST_F(WireFilterTest, Utf8TranscodesTheUpperHalfAndLeavesControlsAlone) {
  WireSetUtf8(wire, true);
  // CP437 B0h is U+2591, three bytes in UTF-8, and 82h is U+00E9, two bytes.
  EXPECT_EQ(Send("\xB0\x82"
                 "A\x1B[1m\r\n"),
            "\xE2\x96\x91\xC3\xA9"
            "A\x1B[1m\r\n");
  struct Case {
    std::vector<std::string> chunks;
    std::string expected;
  };
  const Case cases[] = {
      {{"\xC3\xA9"}, "\x82"},
      {{"\xE2\x96", "\x91"}, "\xB0"},  // split across reads
      {{"\xE2\x82\xAC"}, "?"},         // the euro sign has no CP437 byte
      {{"\x80x"}, "?x"},               // a stray continuation byte
      {{"\xC3"
        "a"},
       "a"},  // a cut-short character is dropped
  };
  // All cases share one wire, so each also shows that the one before left no partial character
  // behind.
  for (const Case& c : cases) EXPECT_EQ(Receive(c.chunks), c.expected);
}

TEST_F(WireFilterTest, TelnetAndUtf8Together) {
  WireSetTelnet(wire, true);
  WireSetUtf8(wire, true);
  WireMemoryTakeSent(wire);
  EXPECT_EQ(Send("\xDB"), "\xE2\x96\x88");
  // The telnet command sits between C3h and A9h; they still join into one character because
  // commands are removed before UTF-8 is decoded.
  EXPECT_EQ(Receive({"\xC3", kIac + "\xF1\xA9"}), "\x82");
}

}  // namespace
