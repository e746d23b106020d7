#pragma once
#include <cstdint>
#include <string>

#include "platform/pc/video.h"

// Drawing video memory on a terminal: what the terminal shows is kept in a shadow copy,
// and only cells that differ from it are sent, as cursor moves, SGR colours and UTF-8.

struct ConsoleShadow {
  VideoCell cells[kScreenRows][kScreenColumns];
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
// video memory of the rows in dirtyRows (bit y-1 for row y; all rows when the shadow is
// not valid), then the cursor at the video cursor. Cells beyond the terminal are left out.
void ConsoleDrawChanges(ConsoleShadow& shadow, uint32_t dirtyRows, int termColumns, int termRows,
                        std::string& out);
