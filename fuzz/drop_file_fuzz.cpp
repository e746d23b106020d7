// The host's drop file as any program might have written it: the reader never fails on a
// file that is there, and what it writes back reads back as the same values.
#include <cstddef>
#include <cstdint>

#include "data/drop_file.h"
#include "door/door.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/door_fakes.h"

namespace {

bool SameInfo(const DropInfo& a, const DropInfo& b) {
  return a.recordNumber == b.recordNumber && a.displayMode == b.displayMode &&
         a.ripEnabled == b.ripEnabled && a.fairyEnabled == b.fairyEnabled &&
         a.minutesLeft == b.minutesLeft && a.passText == b.passText && a.firstName == b.firstName &&
         a.lastName == b.lastName && a.commPort == b.commPort && a.baudRate == b.baudRate &&
         a.passNumber == b.passNumber && a.useFossil == b.useFossil &&
         a.hostStatusLine == b.hostStatusLine && a.cleanMode == b.cleanMode;
}

bool TextsFit(const DropInfo& info) {
  for (const std::string* text :
       {&info.passText, &info.firstName, &info.lastName, &info.hostStatusLine}) {
    if (text->size() > 255) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartDoorForTest(false);
  doorState.nodeText = "7";
  // Read from the host's copy; written back as INFO.7 in the working directory.
  doorState.dropFilePath = FuzzWrite("HOST.7", data, size);

  FuzzRequire(FuzzExitCode(ReadDropFile) == kFuzzReturned, "a drop file that is there is read");
  const DropInfo first = dropInfo;
  FuzzRequire(TextsFit(first), "texts keep at most 255 characters");

  const int written =
      FuzzInDir([&] { return FuzzExitCode([&] { WriteDropFile(first, first.minutesLeft); }); });
  FuzzRequire(written == kFuzzReturned, "the drop file is written back");
  doorState.dropFilePath = FuzzDir().file("INFO.7");
  FuzzRequire(FuzzExitCode(ReadDropFile) == kFuzzReturned, "the written drop file is read");
  FuzzRequire(SameInfo(first, dropInfo), "the written drop file reads back as the same values");
  FuzzRequireNoOpenFiles();
  return 0;
}
