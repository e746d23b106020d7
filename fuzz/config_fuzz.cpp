// kragrace.cfg of any content: the reader either takes the four values or ends the program
// with the invalid-number code, and closes the file either way.
#include <cstddef>
#include <cstdint>

#include "data/config.h"
#include "door/door.h"
#include "fuzz/fuzz_support.h"
#include "platform/host/dos_files.h"
#include "tests/support/door_fakes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartDoorForTest(false);
  doorState.moduleDir = FuzzDir().path() + "/";
  FuzzWrite("kragrace.cfg", data, size);

  const int code = FuzzExitCode(ReadModuleConfig);
  FuzzRequire(code == kFuzzReturned || code == kDosInvalidNumber,
              "the configuration is read or refused as an invalid number");
  FuzzRequire(!configMissing, "a configuration that is there is not missing");
  FuzzRequireNoOpenFiles();
  return 0;
}
