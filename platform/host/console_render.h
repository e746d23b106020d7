#pragma once
#include <cstdint>
#include <string>

// Drawing a PC text screen on a terminal: what the terminal shows is kept in a shadow copy,
// and only cells that differ from it are sent, as cursor moves, SGR colours and UTF-8.

constexpr int kConsoleColumns = 80;
constexpr int kConsoleRows = 25;

// A cell of the text screen: a CP437 character and a PC attribute (low nibble foreground,
// high nibble background, bit 7 blink).
struct ConsoleCell {
  uint8_t ch = ' ';
  uint8_t attr = 0x07;
};

// The text screen the console is given to show, as its source (the board's video memory)
// hands it over.
struct ConsoleScreen {
  ConsoleCell cells[kConsoleRows][kConsoleColumns];
  uint32_t dirtyRows = 0;        // rows changed since the last frame took them (bit y-1 for row y)
  uint32_t changes = 0;          // moves with every change of the source
  int cursorX = 1, cursorY = 1;  // absolute, 1-based
  bool cursorShown = true;
  bool whole = false;  // false until the source has copied every row
};

struct ConsoleShadow {
  ConsoleCell cells[kConsoleRows][kConsoleColumns];
  bool valid = false;  // false: the terminal's content is unknown; every cell is sent
  int penAttr = -1;    // the attribute the terminal writes with, -1 unknown
  int termX = -1;      // where the terminal's cursor stands, -1 unknown
  int termY = -1;
  int cursorVisible = -1;  // -1 unknown
};

// The SGR sequence for a PC attribute: bright foregrounds as 90-97, the background as
// 40-47, blink as SGR 5.
std::string ConsoleAttrToSgr(uint8_t attr);

// Appends to out what brings a terminal of termColumns x termRows from the shadow to the
// screen's rows in its dirtyRows (all rows when the shadow is not valid), which it takes,
// then the cursor at the screen's cursor. Cells beyond the terminal are left out.
void ConsoleDrawChanges(ConsoleShadow& shadow, ConsoleScreen& screen, int termColumns, int termRows,
                        std::string& out);
