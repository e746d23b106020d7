#include <gtest/gtest.h>

#include "platform/host/console_render.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/machine_rig.h"

namespace {

// What the board hands the console: every row at first, then only the rows that changed,
// and the cursor in absolute coordinates, hidden by the cursor shape's bit 5.
TEST(ConsoleScreenCopy, TheConsoleGetsEveryRowFirstThenTheChangedRowsAndTheCursor) {
  MachineRig rig;
  VideoPokeCell(80, 25, 'z', 0x1E);
  ConsoleScreen screen;
  MachineCopyScreen(*rig.board, screen);
  EXPECT_TRUE(screen.whole);
  EXPECT_EQ(screen.dirtyRows, (1u << 25) - 1);
  EXPECT_EQ(screen.cells[24][79].ch, 'z');
  EXPECT_EQ(screen.cells[24][79].attr, 0x1E);

  screen.dirtyRows = 0;  // a frame took them
  VideoSetWindow(10, 5, 60, 20);
  VideoGotoXY(3, 2);
  VideoPokeCell(7, 12, 'q', 0x4F);
  MachineCopyScreen(*rig.board, screen);
  EXPECT_EQ(screen.dirtyRows & (1u << 11), 1u << 11);
  EXPECT_EQ(screen.dirtyRows & (1u << 24), 0u) << "a row that did not change is not sent again";
  EXPECT_EQ(screen.cells[11][6].ch, 'q');
  EXPECT_EQ(screen.changes, VideoChangeCount());
  EXPECT_EQ(screen.cursorX, 12);
  EXPECT_EQ(screen.cursorY, 6);
  EXPECT_TRUE(screen.cursorShown);

  VideoSetCursorShape(0x20, 0x00);
  MachineCopyScreen(*rig.board, screen);
  EXPECT_FALSE(screen.cursorShown);
}

}  // namespace
