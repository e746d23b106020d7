/*
 * Gives a test its own temporary directory, in memory-backed /dev/shm when that is writable, and
 * removes it with all its contents at the end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/harness.h"

ScratchDir::ScratchDir() {
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/kragrace-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  // mkdtemp fills in the X's in place; on failure the path stays empty and the destructor removes
  // nothing.
  path_ = made ? made : "";
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::string ScratchDir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

bool ScratchDir::exists(const std::string& name) const {
  return access(file(name).c_str(), F_OK) == 0;
}
