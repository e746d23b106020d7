/*
 * Scans the copied window twice: first for the last row with a visible cell, then row by row for
 * the last visible column, converting the cells up to it.
 */
#include "platform/console_last_screen.h"

#include "platform/cp437.h"
#include "platform/video.h"

namespace {

bool IsBlank(const VideoCell& cell) {
  return cell.ch == ' ' || cell.ch == 0;
}

}  // namespace

std::string ConsoleLastScreenText() {
  static VideoScreenCopy copy;  // 4 KB: kept off the stack of an exit handler
  VideoLastScreen(copy);
  // Starting one above the window leaves the second pass no rows when all cells are blank, so the
  // text stays empty.
  int lastRow = copy.top - 1;
  for (int y = copy.top; y <= copy.bottom; ++y) {
    for (int x = copy.left; x <= copy.right; ++x) {
      if (!IsBlank(copy.cells[y - 1][x - 1])) lastRow = y;
    }
  }
  std::string text;
  for (int y = copy.top; y <= lastRow; ++y) {
    int lastColumn = copy.left - 1;
    for (int x = copy.left; x <= copy.right; ++x) {
      if (!IsBlank(copy.cells[y - 1][x - 1])) lastColumn = x;
    }
    for (int x = copy.left; x <= lastColumn; ++x) {
      char utf8[4];
      text.append(utf8, std::size_t(Cp437GlyphToUtf8(copy.cells[y - 1][x - 1].ch, utf8)));
    }
    text += "\r\n";
  }
  return text;
}
