// Whatever the caller is sent, the local ANSI screen keeps its cursor inside the text
// window and never draws outside it: row 25, the sysop's status line, stays as it was.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"
#include "transport/ansi_screen.h"

namespace {

bool CursorInWindow() {
  int left, top, right, bottom;
  VideoGetWindow(left, top, right, bottom);
  const int x = VideoWhereX(), y = VideoWhereY();
  return x >= 1 && x <= right - left + 1 && y >= 1 && y <= bottom - top + 1;
}

bool StatusRowUntouched() {
  for (int x = 1; x <= kScreenColumns; ++x) {
    const VideoCell& cell = VideoCellAt(x, kScreenRows);
    if (cell.ch != uint8_t('0' + x % 10) || cell.attr != 0x70) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartDoorForTest(false);  // the window is rows 1..24, as DoorInit leaves it
  for (int x = 1; x <= kScreenColumns; ++x)
    VideoPokeCell(x, kScreenRows, uint8_t('0' + x % 10), 0x70);
  AnsiInit();
  for (std::size_t i = 0; i < size; ++i) {
    AnsiPutChar(nullptr, data[i]);
    FuzzRequire(CursorInWindow(), "the cursor stays inside the window");
  }
  FuzzRequire(StatusRowUntouched(), "nothing is drawn outside the window");
  return 0;
}
