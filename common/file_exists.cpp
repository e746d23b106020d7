/*
 * Takes a successful read-only open as proof that the file exists.
 */
#include "common/file_exists.h"

#include "platform/host/dos_files.h"

bool FileExists(const std::string& path) {
  DosFile file;
  if (DosOpen(path, DosOpenMode::Read, file) != 0) return false;
  DosClose(file);
  return true;
}
