/*
 * Reads the emulated text screen back for checks; columns and rows count from 1, and rows lose
 * their trailing blanks, so "AB   " gives "AB".
 */
#include "platform/pc/video.h"
#include "tests/support/harness.h"

std::string ScreenRow(int y) {
  std::string row;
  for (int x = 1; x <= kScreenColumns; ++x) row += char(VideoCellAt(x, y).ch);
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

std::string ScreenText() {
  std::string text;
  for (int y = 1; y <= kScreenRows; ++y) {
    if (y > 1) text += '\n';
    text += ScreenRow(y);
  }
  return text;
}

uint8_t ScreenAttr(int x, int y) {
  return VideoCellAt(x, y).attr;
}
