#include "platform/dos_files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_exists.h"

namespace {

constexpr std::size_t kReadChunk = 4096;

// What was being done when errno was set; the disk errors differ by direction.
enum class Doing { Open, Read, Write };

struct ErrnoToDos {
  int err;
  int dos;
};

constexpr ErrnoToDos kCommonErrors[] = {
    {ENOENT, kDosFileNotFound},
    {ENOTDIR, kDosPathNotFound},
    {ENAMETOOLONG, kDosPathNotFound},
    {ELOOP, kDosPathNotFound},
    {EACCES, kDosAccessDenied},
    {EPERM, kDosAccessDenied},
    {EROFS, kDosAccessDenied},
    {EISDIR, kDosAccessDenied},
    {EEXIST, kDosAccessDenied},
    {ETXTBSY, kDosAccessDenied},
    {EBADF, kDosInvalidHandle},
    {EMFILE, 4},  // too many open files
    {ENFILE, 4},
};

constexpr ErrnoToDos kWriteErrors[] = {
    {EIO, kDosWriteError},
    {ENOSPC, kDosWriteError},
    {EFBIG, kDosWriteError},
    {EDQUOT, kDosWriteError},
};

int DosErrorFor(int err, Doing doing) {
  if (doing == Doing::Write) {
    for (const ErrnoToDos& e : kWriteErrors)
      if (e.err == err) return e.dos;
  }
  for (const ErrnoToDos& e : kCommonErrors)
    if (e.err == err) return e.dos;
  switch (doing) {
    case Doing::Read:
      return kDosReadError;
    case Doing::Write:
      return kDosWriteError;
    case Doing::Open:
      break;
  }
  return kDosAccessDenied;
}

// A file-size limit must give a write error, not end the process.
void IgnoreFileSizeSignal() {
  static bool done = false;
  if (done) return;
  done = true;
  signal(SIGXFSZ, SIG_IGN);
}

// DOS tells a missing directory (3) from a missing file (2); POSIX says ENOENT for both.
int OpenError(const std::string& path, int err) {
  if (err != ENOENT) return DosErrorFor(err, Doing::Open);
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return kDosFileNotFound;
  struct stat info;
  std::string dir = path.substr(0, slash);
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return kDosPathNotFound;
  return kDosFileNotFound;
}

int OpenResolved(const std::string& path, int flags, DosFile& file) {
  IgnoreFileSizeSignal();
  if (file.fd >= 0) DosClose(file);
  file = DosFile{};
  std::string resolved = ResolveDosPath(path);
  int fd;
  do {
    fd = open(resolved.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return OpenError(resolved, errno);
  struct stat info;
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {  // DOS opens no directory
    close(fd);
    return kDosAccessDenied;
  }
  file.fd = fd;
  file.path = resolved;
  return 0;
}

// Writes all of n bytes at the file's position (or its end when opened for appending).
int WriteAll(DosFile& file, const char* data, std::size_t n) {
  if (file.fd < 0) return kDosNotOpen;
  while (n > 0) {
    ssize_t done = write(file.fd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return DosErrorFor(errno, Doing::Write);
    if (done == 0) return kDosWriteError;
    data += done;
    n -= std::size_t(done);
  }
  return 0;
}

// Makes sure the read-ahead buffer holds a byte unless the file has ended.
int FillReadBuffer(DosFile& file) {
  if (file.readPos < file.readBuffer.size()) return 0;
  file.readBuffer.resize(kReadChunk);
  file.readPos = 0;
  ssize_t got;
  do {
    got = read(file.fd, file.readBuffer.data(), kReadChunk);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    file.readBuffer.clear();
    return DosErrorFor(errno, Doing::Read);
  }
  file.readBuffer.resize(std::size_t(got));
  return 0;
}

bool BufferEmpty(const DosFile& file) {
  return file.readPos >= file.readBuffer.size();
}

int Lock(DosFile& file, short type, int64_t offset, int64_t length) {
  if (file.fd < 0) return kDosNotOpen;
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(offset);
  lock.l_len = off_t(length);
  lock.l_pid = 0;
  // Open-file-description locks belong to the open file, so two opens in one process
  // (threads, tests) exclude each other as two nodes do. Older kernels get process locks.
  int command = F_OFD_SETLKW;
  for (;;) {
    if (fcntl(file.fd, command, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno == EINVAL && command == F_OFD_SETLKW) {
      command = F_SETLKW;
      continue;
    }
    return DosErrorFor(errno, Doing::Open);
  }
}

}  // namespace

int DosOpen(const std::string& path, DosOpenMode mode, DosFile& file) {
  return OpenResolved(path, mode == DosOpenMode::ReadWrite ? O_RDWR : O_RDONLY, file);
}

int DosCreate(const std::string& path, DosFile& file) {
  // ResolveDosPath gives the existing spelling, so an existing file is emptied, not doubled.
  return OpenResolved(path, O_RDWR | O_CREAT | O_TRUNC, file);
}

int DosOpenAppend(const std::string& path, DosFile& file) {
  // Every write lands at the end at the moment of writing: nodes appending at once
  // cannot overwrite each other's lines.
  return OpenResolved(path, O_WRONLY | O_APPEND, file);
}

int DosClose(DosFile& file) {
  if (file.fd < 0) return kDosNotOpen;
  int result = close(file.fd) == 0 || errno == EINTR ? 0 : DosErrorFor(errno, Doing::Write);
  file = DosFile{};
  return result;
}

int DosDelete(const std::string& path) {
  std::string resolved = ResolveDosPath(path);
  struct stat info;
  if (stat(resolved.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return kDosAccessDenied;
  if (unlink(resolved.c_str()) == 0) return 0;
  return OpenError(resolved, errno);
}

int DosReadAt(DosFile& file, int64_t offset, void* buffer, std::size_t n) {
  if (file.fd < 0) return kDosNotOpen;
  char* into = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t got = pread(file.fd, into, n, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return DosErrorFor(errno, Doing::Read);
    if (got == 0) return kDosReadError;  // the record is not all there
    into += got;
    offset += got;
    n -= std::size_t(got);
  }
  return 0;
}

int DosWriteAt(DosFile& file, int64_t offset, const void* buffer, std::size_t n) {
  IgnoreFileSizeSignal();
  if (file.fd < 0) return kDosNotOpen;
  const char* from = static_cast<const char*>(buffer);
  while (n > 0) {
    ssize_t done = pwrite(file.fd, from, n, off_t(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return DosErrorFor(errno, Doing::Write);
    if (done == 0) return kDosWriteError;
    from += done;
    offset += done;
    n -= std::size_t(done);
  }
  return 0;
}

int DosFileSize(DosFile& file, int64_t& size) {
  size = 0;
  if (file.fd < 0) return kDosNotOpen;
  struct stat info;
  if (fstat(file.fd, &info) != 0) return DosErrorFor(errno, Doing::Read);
  size = int64_t(info.st_size);
  return 0;
}

int DosReadLine(DosFile& file, std::string& line, std::size_t maxLength) {
  line.clear();
  if (file.fd < 0) return kDosNotOpen;
  bool any = false;
  bool pendingCr = false;  // a CR is part of the line unless an LF follows it
  for (;;) {
    if (int error = FillReadBuffer(file)) return error;
    if (BufferEmpty(file)) break;
    any = true;
    char c = file.readBuffer[file.readPos++];
    if (c == '\n') return 0;
    if (pendingCr && line.size() < maxLength) line += '\r';
    pendingCr = c == '\r';
    if (!pendingCr && line.size() < maxLength) line += c;
  }
  if (pendingCr && line.size() < maxLength) line += '\r';
  if (!any) file.atEof = true;
  return 0;
}

int DosReadByte(DosFile& file, uint8_t& byte) {
  byte = 0;
  if (file.fd < 0) return kDosNotOpen;
  if (int error = FillReadBuffer(file)) return error;
  if (BufferEmpty(file)) {
    file.atEof = true;
    return 0;
  }
  byte = uint8_t(file.readBuffer[file.readPos++]);
  return 0;
}

bool DosEof(DosFile& file) {
  if (file.fd < 0) return true;
  if (FillReadBuffer(file) != 0) return true;
  if (BufferEmpty(file)) file.atEof = true;
  return file.atEof;
}

int DosWriteLine(DosFile& file, const std::string& line) {
  std::string text = line + "\r\n";  // one write, so an appended line stays whole
  return WriteAll(file, text.data(), text.size());
}

int DosWriteText(DosFile& file, const std::string& text) {
  return WriteAll(file, text.data(), text.size());
}

int DosLockRange(DosFile& file, int64_t offset, int64_t length, bool exclusive) {
  return Lock(file, exclusive ? F_WRLCK : F_RDLCK, offset, length);
}

int DosUnlockRange(DosFile& file, int64_t offset, int64_t length) {
  return Lock(file, F_UNLCK, offset, length);
}

int DosCreateNew(const std::string& path) {
  IgnoreFileSizeSignal();
  // Resolving first makes a marker under another spelling count as existing.
  std::string resolved = ResolveDosPath(path);
  int fd;
  do {
    fd = open(resolved.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == EEXIST ? kDosAccessDenied : OpenError(resolved, errno);
  close(fd);
  return 0;
}
