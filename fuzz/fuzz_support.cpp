/*
 * Keeps one host and one scratch directory for the whole process and turns a broken property into
 * an abort with its text on stderr. FuzzEnterDir and FuzzLeaveDir share previousDir, so calls must
 * alternate: a second enter would overwrite the descriptor that leads back.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/host/host.h"

// The fuzzer's host side, made before the first input and kept as long as the process.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static Host* const host = new Host;
  HostUse(host);
  return 0;
}

const ScratchDir& FuzzDir() {
  static ScratchDir dir;
  return dir;
}

namespace {
int previousDir = -1;
}  // namespace

void FuzzEnterDir() {
  // A descriptor rather than a path marks the way back, so fchdir needs no path lookup.
  previousDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FuzzRequire(previousDir >= 0 && chdir(FuzzDir().path().c_str()) == 0,
              "the scratch directory is entered");
}

void FuzzLeaveDir() {
  FuzzRequire(fchdir(previousDir) == 0, "the working directory is entered again");
  close(previousDir);
  previousDir = -1;
}

std::string FuzzWrite(const std::string& name, const uint8_t* data, std::size_t size) {
  const ScratchDir& dir = FuzzDir();
  dir.write(name, std::string(reinterpret_cast<const char*>(data), size));
  return dir.file(name);
}

void FuzzRequire(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

void FuzzRequireNoOpenFiles() {
  // Descriptors of the process's own (pipes, the terminal) are not the module's files.
  const std::string dir = FuzzDir().path() + "/";
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
    // The prefix ends in a slash, so with /dev/shm/a a file under /dev/shm/ab does not match. A
    // link that cannot be read gives an empty target and is passed over.
    if (target.compare(0, dir.size(), dir) != 0) continue;
    std::fprintf(stderr, "still open: %s\n", target.c_str());
    FuzzRequire(false, "every file opened is closed again");
  }
}
