/*
 * Builds the paths of programs and test data from build-time macros, and copies files.
 */
#include <fcntl.h>
#include <unistd.h>

#include "tests/support/harness.h"

std::string KragraceBinary() {
  std::string path = KRAGRACE_BINARY_DIR;
  path += "/kragrace";
  return path;
}

std::string SharedTestData(const std::string& relative) {
  return std::string(KRAGRACE_SHARED_DIR) + "/testdata/" + relative;
}

std::string BinaryDir() {
  const std::string binary = KragraceBinary();
  return binary.substr(0, binary.rfind('/'));
}

bool CopyFile(const std::string& from, const std::string& to, unsigned mode) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode_t(mode));
  // One open may have worked while the other failed, so each descriptor is tested again before its
  // close.
  bool ok = in >= 0 && out >= 0;
  char buffer[65536];
  for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) > 0;) {
    // A short write counts as a failure and ends the copy.
    ok = write(out, buffer, std::size_t(n)) == n;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}
