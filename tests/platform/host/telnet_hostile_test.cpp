#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/telnet.h"

// What a hostile telnet client can do to the filter: subnegotiations of any kind, a
// compression start the module never agreed to, and command streams cut anywhere.

namespace {

struct Filtered {
  std::string toDoor;
  std::string toCaller;
};

void ToDoor(void* context, const uint8_t* bytes, size_t size) {
  static_cast<Filtered*>(context)->toDoor.append(reinterpret_cast<const char*>(bytes), size);
}

void ToCaller(void* context, const uint8_t* bytes, size_t size) {
  static_cast<Filtered*>(context)->toCaller.append(reinterpret_cast<const char*>(bytes), size);
}

// The caller's bytes in pieces of at most `piece` bytes (0: all at once).
Filtered Receive(const std::string& bytes, size_t piece = 0) {
  Filtered out;
  TelnetFilter* filter = TelnetStart({&out, ToDoor, ToCaller});
  if (filter == nullptr) return out;
  out.toCaller.clear();
  const size_t step = piece == 0 ? bytes.size() : piece;
  for (size_t at = 0; at < bytes.size(); at += step) {
    const std::string part = bytes.substr(at, step);
    TelnetReceive(filter, reinterpret_cast<const uint8_t*>(part.data()), part.size());
  }
  TelnetEnd(filter);
  return out;
}

bool HaveTelnet() {
  Filtered out;
  TelnetFilter* filter = TelnetStart({&out, ToDoor, ToCaller});
  TelnetEnd(filter);
  return filter != nullptr;
}

std::string Bytes(const std::vector<int>& values) {
  std::string s;
  for (int v : values) s += char(v);
  return s;
}

constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, DO = 253;
constexpr int kCompress2 = 86, kEnviron = 36, kTtype = 24;

TEST(TelnetHostile, SubnegotiationsNeverReachTheDoor) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string door;
  };
  const Case cases[] = {
      {"compression start, then plain text", Bytes({IAC, SB, kCompress2, IAC, SE}) + "typed\r",
       "typed\r"},
      {"terminal type", "a" + Bytes({IAC, SB, kTtype, 0}) + "ANSI" + Bytes({IAC, SE}) + "b", "ab"},
      {"escaped IAC inside", "a" + Bytes({IAC, SB, 1, IAC, IAC, 'x', IAC, SE}) + "b", "ab"},
      {"ended by a command", "a" + Bytes({IAC, SB, kEnviron, 0, 1, 'U', IAC, DO, 1}) + "b", "ab"},
      {"never ended", "a" + Bytes({IAC, SB, kCompress2}) + "all of this is inside", "a"},
  };
  if (!HaveTelnet()) GTEST_SKIP() << "built without the telnet library";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Receive(c.bytes).toDoor, c.door);
    EXPECT_EQ(Receive(c.bytes, 1).toDoor, c.door);
  }
}

// A stream the fuzzer found: subnegotiations cut short by new ones, a successful
// environment block ended by a command, and a compression start. The door got different
// bytes depending on how the reads were cut, and the compression start swallowed input.
TEST(TelnetHostile, WhatReachesTheDoorDoesNotDependOnThePieces) {
  const std::string stream = Bytes(
      {0x13, 0x05, 0x0d, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x32, 0xff, 0x00, 0x29,
       0x0d, 0x00, 0x00, 0xff, 0xfa, 0x01, 0xff, 0xfa, 0x56, 0x00, 0xc8, 0xff, 0xfa, 0x01, 0xff,
       0xfa, 0x00, 0xfe, 0xfe, 0xfe, 0x87, 0x00, 0x00, 0xff, 0xfa, 0x24, 0x00, 0x00, 0x00, 0x00,
       0x00, 0x00, 0xff, 0x56, 0x00, 0xc8, 0xc8, 0x00, 0x00, 0x40, 0x01, 0xff, 0xfa, 0x24, 0x00,
       0x00, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x29, 0x0d, 0x00, 0x00, 0xff, 0xfa, 0xfa,
       0x56, 0x00, 0xc8, 0xff, 0xfa, 0x01, 0xff, 0xfa, 0x56, 0x00, 0xc8, 0xc8, 0xc8, 0xc8, 0xc8});
  if (!HaveTelnet()) GTEST_SKIP() << "built without the telnet library";
  const Filtered whole = Receive(stream);
  for (size_t piece : {1, 2, 3, 5, 7}) {
    SCOPED_TRACE(piece);
    const Filtered cut = Receive(stream, piece);
    EXPECT_EQ(cut.toDoor, whole.toDoor);
    EXPECT_EQ(cut.toCaller, whole.toCaller);
  }
  // The data outside the subnegotiations, with CR NUL as one CR: the environment block
  // ended by IAC 56h (a command nobody knows) lets the bytes after it through.
  EXPECT_EQ(whole.toDoor, Bytes({0x13, 0x05, 0x0d, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00, 0x32,
                                 0x29, 0x0d, 0x00, 0x00, 0xc8, 0xc8, 0x00, 0x00, 0x40, 0x01}));
}

// Negotiation the module did not ask for is refused, however often it comes, and the
// refusals are all that is sent back.
TEST(TelnetHostile, AnOptionStormGetsOnlyRefusals) {
  if (!HaveTelnet()) GTEST_SKIP() << "built without the telnet library";
  std::string storm;
  for (int i = 0; i < 1000; ++i) storm += Bytes({IAC, WILL, kTtype, IAC, DO, kEnviron});
  const Filtered out = Receive(storm + "ok", 4);
  EXPECT_EQ(out.toDoor, "ok");
  for (size_t at = 0; at + 2 < out.toCaller.size(); at += 3) {
    ASSERT_EQ(uint8_t(out.toCaller[at]), IAC);
    const int verb = uint8_t(out.toCaller[at + 1]);
    EXPECT_TRUE(verb == 252 || verb == 254) << "only WONT and DONT, got " << verb;
  }
}

}  // namespace
