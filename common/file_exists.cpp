#include "common/file_exists.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// The entry of directory dir whose name equals name without regard to case; the
// alphabetically first one when several differ only in case, so the answer is stable.
bool FindIgnoringCase(const std::string& dir, const std::string& name, std::string& found) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (struct dirent* entry = readdir(d)) {
    if (strcasecmp(entry->d_name, name.c_str()) != 0) continue;
    if (!any || found > entry->d_name) found = entry->d_name;
    any = true;
  }
  closedir(d);
  return any;
}

}  // namespace

std::string ResolveDosPath(const std::string& path) {
  std::string resolved;  // the part matched so far, ending in '/' unless empty
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    bool last = slash == std::string::npos;
    std::string name = path.substr(start, last ? std::string::npos : slash - start);
    if (!name.empty() && name != "." && name != ".." && !Exists(resolved + name)) {
      std::string found;
      if (!FindIgnoringCase(resolved, name, found)) return resolved + path.substr(start);
      name = found;
    }
    resolved += name;
    if (last) break;
    resolved += '/';
    start = slash + 1;
  }
  return resolved;
}

bool FileExists(const std::string& path) {
  int fd = open(ResolveDosPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info;
  bool regular = fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode);  // DOS opens no directory
  close(fd);
  return regular;
}
