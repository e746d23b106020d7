// A screen file of any content shown to a local or remote caller in each display mode,
// with the caller's keys answering the page prompts and breaking off: the display ends,
// closes the file and gives paging back as it found it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "door/door.h"
#include "fuzz/fuzz_support.h"
#include "platform/pc/video.h"
#include "tests/support/door_fakes.h"

namespace {

// Keys a caller may press during a display: page answers, stop, pause and break.
constexpr char kKeys[] = {'C', 'S', 'N', ' ', 's', 'n', 3, 11, 19, '\r'};
constexpr std::size_t kKeySteps = 3;

bool CursorInWindow() {
  int left, top, right, bottom;
  VideoGetWindow(left, top, right, bottom);
  const int x = VideoWhereX(), y = VideoWhereY();
  return x >= 1 && x <= right - left + 1 && y >= 1 && y <= bottom - top + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kKeySteps) return 0;
  const bool remote = data[0] & 1;
  const auto displayMode = uint8_t(1 + (data[0] >> 1) % 3);
  std::vector<DoorKeyStep> steps;
  for (std::size_t i = 1; i <= kKeySteps; ++i) {
    const std::string key(1, kKeys[data[i] % sizeof kKeys]);
    steps.push_back(remote ? Caller(key) : Sysop(key));
  }
  // Then the caller goes on at every prompt, more often than the file has pages.
  steps.insert(steps.end(), size / 16 + 4, remote ? Caller("C") : Sysop("C"));
  StartDoorForTest(remote, displayMode);
  ScriptDoorKeys(steps);
  const std::string path = FuzzWrite("SCREEN.ANS", data + 1 + kKeySteps, size - 1 - kKeySteps);
  const bool paging = doorState.pagingEnabled;

  FuzzRequire(FuzzExitCode([&] { DoorShowFile(path); }) == kFuzzReturned, "the display ends");
  FuzzRequire(doorState.pagingEnabled == paging, "paging is given back as it was");
  FuzzRequire(CursorInWindow(), "the cursor stays inside the window");
  FuzzRequireNoOpenFiles();
  return 0;
}
