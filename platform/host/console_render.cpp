/*
 * Builds the terminal output for one frame as a string and writes nothing itself. Cells that
 * differ from the shadow are drawn row by row, and each one drawn updates the shadow's cell, pen
 * and cursor position, so neighbouring cells need no further move or colour sequence. The shadow
 * is therefore right only if the caller sends the output whole and in order, or invalidates it.
 */
#include "platform/host/console_render.h"

#include "platform/host/cp437.h"

namespace {

// PC colour number to ANSI colour number (the PC has blue where ANSI has red).
constexpr uint8_t kPcToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// 25 rows give bits 0 to 24; the shift needs fewer than 32 rows.
constexpr uint32_t kAllRows = (1u << kConsoleRows) - 1;

void MoveTo(ConsoleShadow& s, int x, int y, std::string& out) {
  if (s.termX == x && s.termY == y) return;
  out += "\x1b[" + std::to_string(y) + ";" + std::to_string(x) + "H";
  s.termX = x;
  s.termY = y;
}

void DrawCell(ConsoleShadow& s, int x, int y, const ConsoleCell& cell, int termColumns,
              std::string& out) {
  MoveTo(s, x, y, out);
  if (s.penAttr != cell.attr) {
    out += ConsoleAttrToSgr(cell.attr);
    s.penAttr = cell.attr;
  }
  char utf8[4];
  out.append(utf8, std::size_t(Cp437GlyphToUtf8(cell.ch, utf8)));
  // Auto-wrap is off, so the last column keeps the cursor; its place is then not trusted.
  s.termX = x < termColumns ? x + 1 : -1;
  s.cells[y - 1][x - 1] = cell;
}

void DrawCursor(ConsoleShadow& s, const ConsoleScreen& screen, int termColumns, int termRows,
                std::string& out) {
  const int x = screen.cursorX;
  const int y = screen.cursorY;
  const int visible = screen.cursorShown && x <= termColumns && y <= termRows ? 1 : 0;
  if (visible) MoveTo(s, x, y, out);
  // The unknown state -1 equals neither 0 nor 1, so a fresh shadow always sends one of the two
  // sequences.
  if (visible != s.cursorVisible) {
    out += visible ? "\x1b[?25h" : "\x1b[?25l";
    s.cursorVisible = visible;
  }
}

}  // namespace

std::string ConsoleAttrToSgr(uint8_t attr) {
  int fg = attr & 0x07;
  bool bright = (attr & 0x08) != 0;
  int bg = (attr >> 4) & 0x07;
  // The leading 0 clears a blink left by the previous attribute. Attribute 1Eh gives foreground 90
  // + 3 and background 40 + 4, so "0;93;44".
  std::string sgr = "\x1b[0;" + std::to_string((bright ? 90 : 30) + kPcToAnsi[fg]) + ";" +
                    std::to_string(40 + kPcToAnsi[bg]);
  if (attr & 0x80) sgr += ";5";
  return sgr + "m";
}

void ConsoleDrawChanges(ConsoleShadow& shadow, ConsoleScreen& screen, int termColumns, int termRows,
                        std::string& out) {
  const uint32_t dirtyRows = shadow.valid ? screen.dirtyRows : kAllRows;
  screen.dirtyRows = 0;
  int columns = termColumns < kConsoleColumns ? termColumns : kConsoleColumns;
  int rows = termRows < kConsoleRows ? termRows : kConsoleRows;
  for (int y = 1; y <= rows; ++y) {
    if ((dirtyRows & (1u << (y - 1))) == 0) continue;
    for (int x = 1; x <= columns; ++x) {
      const ConsoleCell& cell = screen.cells[y - 1][x - 1];
      const ConsoleCell& shown = shadow.cells[y - 1][x - 1];
      // An invalid shadow holds default blanks that could match the screen by chance, so its cells
      // are not compared.
      if (shadow.valid && shown.ch == cell.ch && shown.attr == cell.attr) continue;
      DrawCell(shadow, x, y, cell, termColumns, out);
    }
  }
  shadow.valid = true;
  // Last, because drawing cells moves the terminal's cursor.
  DrawCursor(shadow, screen, termColumns, termRows, out);
}
