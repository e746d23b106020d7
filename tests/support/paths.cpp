#include "tests/support/harness.h"

std::string KragraceBinary() { return std::string(KRAGRACE_BINARY_DIR) + "/kragrace"; }

std::string SharedTestData(const std::string& relative) {
  return std::string(KRAGRACE_SHARED_DIR) + "/testdata/" + relative;
}
