/*
 * Resolves paths, converts length-prefixed text fields and builds drop files. A drop file takes
 * shape in steps: DropLines puts the values in order, DosLines joins them into one text, and
 * WriteFile stores it at the path FindFile gave. The functions share no state.
 */
#include "tools/krag_host/host_files.h"

#include <dirent.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

std::string FindFile(const std::string& dir, const std::string& name) {
  // With no match, or a directory that cannot be opened, the name as given stands, so a caller can
  // create the file there.
  std::string found = dir + "/" + name;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* entry = readdir(d)) {
      if (strcasecmp(entry->d_name, name.c_str()) == 0) {
        found = dir + "/" + entry->d_name;
        break;
      }
    }
    closedir(d);
  }
  return found;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return bool(out);
}

std::string AbsolutePath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  return path;
}

std::string DefaultKragrace() {
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "kragrace";
  self[n] = '\0';
  std::string dir = self;
  dir = dir.substr(0, dir.rfind('/'));
  for (const std::string& candidate : {dir + "/kragrace", dir + "/../kragrace"}) {
    if (access(candidate.c_str(), X_OK) == 0) return AbsolutePath(candidate);
  }
  return "kragrace";
}

std::string Text(const uint8_t* field, std::size_t capacity) {
  // A stored length beyond the field is cut: a prefix of 200 with capacity 30 reads 30 bytes.
  std::size_t length = field[0] < capacity ? field[0] : capacity;
  return std::string(reinterpret_cast<const char*>(field + 1), length);
}

void SetText(uint8_t* field, std::size_t capacity, const std::string& text) {
  // Longer text is cut to fit; bytes after shorter text keep their old values.
  std::size_t length = text.size() < capacity ? text.size() : capacity;
  field[0] = uint8_t(length);
  std::memcpy(field + 1, text.data(), length);
}

std::string DosLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::vector<std::string> DropLines(const Options& o, int player, const std::string& name) {
  std::size_t blank = name.find(' ');
  // Splits at the first blank only: "Ann Lee Roy" gives "Ann" and "Lee Roy". Without a blank, npos
  // makes the whole name the first part.
  std::string first = name.substr(0, blank);
  std::string last = blank == std::string::npos ? "" : name.substr(blank + 1);
  return {
      std::to_string(player),
      std::to_string(o.display),
      "RIP NO",
      "FAIRY NO",
      std::to_string(o.minutes),
      "LOCAL",
      first,
      last,
      std::to_string(o.com),
      o.com == 0 ? "0" : "38400",
      "1",
      o.fossil ? "FOSSIL" : "INTERNAL",
      "Day 1 of the realm",
      "CLEAN MODE OFF",
  };
}
