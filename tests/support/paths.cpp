#include "tests/support/harness.h"

std::string KragraceBinary() {
  std::string path = KRAGRACE_BINARY_DIR;
  path += "/kragrace";
  return path;
}

std::string SharedTestData(const std::string& relative) {
  return std::string(KRAGRACE_SHARED_DIR) + "/testdata/" + relative;
}
