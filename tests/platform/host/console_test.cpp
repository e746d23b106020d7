/*
 * Checks a PC keyboard and text screen carried over a terminal. On the way in, a decoder turns
 * bytes into PC keys and holds an unfinished escape sequence until more bytes or the passing of
 * time settle it, which is why its callers hand in the time. On the way out, the renderer keeps a
 * shadow from one draw to the next and sends only what differs from it. Characters cross between
 * code page 437 and Unicode in both directions, and the last test pins that table at chosen
 * points.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/host/console_input.h"
#include "platform/host/console_render.h"
#include "platform/host/cp437.h"

namespace {

// An extended PC key is two bytes, a zero and then the scan code. The zero is built by count
// because the literal "\0" would convert to an empty string.
std::string Ext(uint8_t scan) {
  return std::string(1, '\0') + char(scan);
}

struct InputCase {
  const char* name;
  std::string bytes;
  std::string keys;
};

TEST(ConsoleInput, TerminalBytesBecomePcKeys) {
  // Modifiers are dropped: shift+F2 gives the same 0x3C as F2 alone. A sequence that is unknown or
  // broken off yields nothing, but the byte that broke it still counts, so ESC [ 1 CR leaves just
  // the CR. In ESC ESC ESC O P the first two are keys of their own and the third starts F1.
  const InputCase cases[] = {
      {"plain keys", "ab\r", "ab\r"},
      {"DEL is backspace", "\x7f", "\b"},
      {"xterm F1", "\x1bOP", Ext(0x3B)},
      {"xterm F4", "\x1bOS", Ext(0x3E)},
      {"F5", "\x1b[15~", Ext(0x3F)},
      {"F6", "\x1b[17~", Ext(0x40)},
      {"F7", "\x1b[18~", Ext(0x41)},
      {"F8", "\x1b[19~", Ext(0x42)},
      {"F9", "\x1b[20~", Ext(0x43)},
      {"F10", "\x1b[21~", Ext(0x44)},
      {"rxvt F1", "\x1b[11~", Ext(0x3B)},
      {"rxvt F4", "\x1b[14~", Ext(0x3E)},
      {"Linux console F1", "\x1b[[A", Ext(0x3B)},
      {"Linux console F5", "\x1b[[E", Ext(0x3F)},
      {"arrow up", "\x1b[A", Ext(0x48)},
      {"arrow left, application mode", "\x1bOD", Ext(0x4B)},
      {"ctrl+right", "\x1b[1;5C", Ext(0x4D)},
      {"shift+F2 of xterm", "\x1b[1;2Q", Ext(0x3C)},
      {"page down", "\x1b[6~", Ext(0x51)},
      {"unknown sequence dropped", "\x1b[99~x", "x"},
      {"keys around a sequence", "a\x1b[21~b", "a" + Ext(0x44) + "b"},
      {"ESC ESC then F1", "\x1b\x1b\x1bOP", "\x1b\x1b" + Ext(0x3B)},
      {"ESC then a letter (meta)", "\x1bx", "\x1bx"},
      {"a control breaks a sequence off", "\x1b[1\r", "\r"},
      {"UTF-8 e acute", "\xc3\xa9", "\x82"},
      {"UTF-8 block", "\xe2\x96\x88", "\xdb"},
      {"UTF-8 with no PC glyph", "\xe2\x82\xac!", "!"},
      {"stray continuation byte", "\xa9z", "z"},
  };
  for (const InputCase& c : cases) {
    ConsoleInputDecoder decoder;
    std::string keys;
    ConsoleDecodeInput(decoder, c.bytes, 1000, keys);
    EXPECT_EQ(keys, c.keys) << c.name;
    // Each input ends in a settled state, so nothing may stay behind to be joined to later bytes.
    EXPECT_TRUE(decoder.held.empty()) << c.name;
  }
}

TEST(ConsoleInput, ALoneEscapeIsAKeyOnceNothingFollows) {
  ConsoleInputDecoder decoder;
  std::string keys;
  ConsoleDecodeInput(decoder, "\x1b", 1000, keys);
  ConsoleDecodeTimeout(decoder, 1000 + kLoneEscapeMs - 1, keys);
  EXPECT_EQ(keys, "") << "a sequence may still follow";
  ConsoleDecodeTimeout(decoder, 1000 + kLoneEscapeMs, keys);
  EXPECT_EQ(keys, "\x1b");

  // A sequence split across reads, close together, is still one key.
  keys.clear();
  ConsoleDecodeInput(decoder, "\x1b[", 2000, keys);
  ConsoleDecodeInput(decoder, "21~", 2010, keys);
  EXPECT_EQ(keys, Ext(0x44));

  // ESC, a pause, then "[A" typed by hand: three keys.
  keys.clear();
  ConsoleDecodeInput(decoder, "\x1b", 3000, keys);
  // No timeout call comes in between: the decoder itself must see that 100 ms have gone by and
  // release the held ESC before it looks at "[A". The 10 ms gap above must still join, so
  // kLoneEscapeMs has to lie between the two.
  ConsoleDecodeInput(decoder, "[A", 3100, keys);
  EXPECT_EQ(keys, "\x1b[A");
}

// The renderer draws the screen it is handed: cells with the rows they changed, the cursor.
class ConsoleRenderer : public ::testing::Test {
 protected:
  // Takes 1-based columns and rows, as the terminal's cursor commands do. The row's dirty bit is
  // set along with the cell, as the renderer expects of whoever changes the screen.
  void Poke(int x, int y, uint8_t ch, uint8_t attr) {
    screen.cells[y - 1][x - 1] = {ch, attr};
    screen.dirtyRows |= 1u << (y - 1);
  }
  void Cursor(int x, int y) {
    screen.cursorX = x;
    screen.cursorY = y;
  }
  std::string Draw(int columns = 80, int rows = 25) {
    std::string out;
    ConsoleDrawChanges(shadow, screen, columns, rows, out);
    return out;
  }
  ConsoleScreen screen;
  ConsoleShadow shadow;
};

TEST_F(ConsoleRenderer, AttributesBecomeSgr) {
  struct Case {
    uint8_t attr;
    const char* sgr;
  };
  // The low four bits are the foreground, the next three the background, and the top bit is blink.
  // PC colours count blue as 1 and red as 4, ANSI the other way round, so 0x1E gives 44 for its
  // blue background and 93 for bright yellow.
  const Case cases[] = {
      {0x07, "\x1b[0;37;40m"},    // light grey on black
      {0x1E, "\x1b[0;93;44m"},    // yellow on blue
      {0x4F, "\x1b[0;97;41m"},    // white on red
      {0x5B, "\x1b[0;96;45m"},    // light cyan on magenta
      {0x36, "\x1b[0;33;46m"},    // brown on cyan
      {0x8C, "\x1b[0;91;40;5m"},  // blinking light red
  };
  for (const Case& c : cases) EXPECT_EQ(ConsoleAttrToSgr(c.attr), c.sgr) << int(c.attr);
}

TEST_F(ConsoleRenderer, DrawsEverythingFirstThenOnlyWhatChanged) {
  Poke(1, 1, 0xC9, 0x1E);  // a box corner
  Cursor(3, 2);
  std::string out = Draw();
  EXPECT_EQ(out.find("\x1b[1;1H\x1b[0;93;44m\xe2\x95\x94"), 0u) << "first cell, colour, UTF-8";
  EXPECT_NE(out.find("\x1b[25;1H"), std::string::npos) << "every row the first time";
  const std::string corner = "\x1b[1;1H\x1b[0;93;44m\xe2\x95\x94";
  EXPECT_EQ(out.substr(corner.size(), 12), "\x1b[0;37;40m  ") << "the pen changes for the blanks";
  EXPECT_EQ(out.find("\x1b[0;", corner.size() + 1), std::string::npos) << "and only once";
  EXPECT_NE(out.find("\x1b[2;3H\x1b[?25h"), std::string::npos) << "cursor placed and shown";

  EXPECT_EQ(Draw(), "") << "nothing changed, nothing sent";

  Poke(10, 5, 'A', 0x07);
  Poke(11, 5, 0x03, 0x07);  // a control code shows its glyph
  Poke(12, 5, ' ', 0x07);   // as it was: not sent
  out = Draw();
  // Columns 10 and 11 adjoin, so one cursor move serves both. The cursor then goes back to its
  // place, without a second command to show it.
  EXPECT_EQ(out, "\x1b[5;10HA\xe2\x99\xa5\x1b[2;3H") << "the pen is still light grey";
}

TEST_F(ConsoleRenderer, ASmallTerminalGetsWhatFits) {
  Poke(40, 10, 'v', 0x07);
  Poke(41, 10, 'x', 0x07);
  Poke(1, 25, 'x', 0x07);
  Cursor(70, 20);
  // On 40 columns by 12 rows the 'v' sits in the last column that fits, and both 'x' cells and the
  // cursor lie outside.
  const std::string out = Draw(40, 12);
  EXPECT_NE(out.find("\x1b[10;1H" + std::string(39, ' ') + "v\x1b[11;1H"), std::string::npos)
      << "a row ends at the terminal's last column";
  EXPECT_EQ(out.find('x'), std::string::npos) << "cells beyond the terminal are left out";
  EXPECT_EQ(out.find("\x1b[13;"), std::string::npos);
  EXPECT_NE(out.find("\x1b[?25l"), std::string::npos) << "the cursor is off the terminal";
}

TEST_F(ConsoleRenderer, AHiddenCursorShapeHidesTheCursor) {
  // Takes the full first drawing out of the way, so the next output holds the cursor change alone.
  Draw();
  screen.cursorShown = false;
  EXPECT_EQ(Draw(), "\x1b[?25l");
}

TEST(Cp437, GlyphsOfTheCharacterRom) {
  struct Case {
    uint8_t pc;
    char32_t unicode;
  };
  const Case cases[] = {{0x00, U' '},      {0x01, U'\u263A'}, {0x1B, U'\u2190'}, {'A', U'A'},
                        {0x7F, U'\u2302'}, {0x80, U'\u00C7'}, {0xB0, U'\u2591'}, {0xC4, U'\u2500'},
                        {0xE3, U'\u03C0'}, {0xFE, U'\u25A0'}, {0xFF, U'\u00A0'}};
  for (const Case& c : cases) {
    EXPECT_EQ(Cp437ToUnicode(c.pc), c.unicode) << int(c.pc);
    // Code 0 draws as a space, which is also the glyph of 0x20, so the way back cannot be expected
    // to give 0.
    if (c.pc != 0) {
      EXPECT_EQ(UnicodeToCp437(c.unicode), c.pc) << int(c.pc);
    }
  }
}

}  // namespace
