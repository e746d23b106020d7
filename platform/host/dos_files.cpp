#include "platform/host/dos_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

constexpr std::size_t kReadChunk = 4096;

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

// A file-size limit must give a write error, not end the process (set at every open: it
// costs one system call, and nothing need remember that it was done).
void IgnoreFileSizeSignal() {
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

// A write that would take the file beyond the process's file-size limit is refused before
// any byte is written: the kernel would write the part below the limit and refuse the rest,
// leaving a record half old and half new.
bool BeyondSizeLimit(int64_t offset, std::size_t n) {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return offset + int64_t(n) > int64_t(limit.rlim_cur);
}

int64_t SizeOf(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? int64_t(info.st_size) : -1;
}

// Writes all of n bytes at the file's position (or its end when opened for appending), or
// none of them: a write that fails part way (a full disk) is cut off the file again.
int WriteAll(DosFile& file, const char* data, std::size_t n) {
  if (file.fd < 0) return kDosNotOpen;
  const bool appending = (fcntl(file.fd, F_GETFL) & O_APPEND) != 0;
  const int64_t size = SizeOf(file.fd);
  const int64_t start = appending ? size : int64_t(lseek(file.fd, 0, SEEK_CUR));
  if (start >= 0 && BeyondSizeLimit(start, n)) return kDosWriteError;
  std::size_t written = 0;
  while (written < n) {
    ssize_t done = write(file.fd, data + written, n - written);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      const int error = done < 0 ? DosErrorFor(errno, Doing::Write) : kDosWriteError;
      // Only bytes that lengthened the file, and only while nobody wrote after them.
      if (written > 0 && start >= size && SizeOf(file.fd) == start + int64_t(written) &&
          ftruncate(file.fd, off_t(start)) == 0)
        lseek(file.fd, off_t(start), SEEK_SET);
      return error;
    }
    written += std::size_t(done);
  }
  return 0;
}

// Undoes the first `written` bytes of a write at offset: the old bytes go back where they
// were and a file the write lengthened is cut to its old size.
void PutBack(int fd, int64_t offset, const std::string& old, std::size_t written, int64_t size) {
  const std::size_t back = std::min(written, old.size());
  if (back > 0 && pwrite(fd, old.data(), back, off_t(offset)) != ssize_t(back)) return;
  if (size >= 0 && offset + int64_t(written) > size && ftruncate(fd, off_t(size)) != 0) return;
}

// Writes exactly n bytes at offset; the bytes a failed write already changed are written
// back as they were and a file it lengthened is cut to its old size, so the file holds its
// old bytes or all of the new ones.
int WriteAllAt(int fd, int64_t offset, const char* from, std::size_t n) {
  const int64_t size = SizeOf(fd);
  std::string old;
  if (size > offset) {
    old.resize(std::min<std::size_t>(n, std::size_t(size - offset)));
    std::size_t got = 0;
    while (got < old.size()) {
      ssize_t r = pread(fd, old.data() + got, old.size() - got, off_t(offset + int64_t(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += std::size_t(r);
    }
    old.resize(got);  // a file open for writing only keeps nothing to put back
  }
  std::size_t written = 0;
  while (written < n) {
    ssize_t done = pwrite(fd, from + written, n - written, off_t(offset + int64_t(written)));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      const int error = done < 0 ? DosErrorFor(errno, Doing::Write) : kDosWriteError;
      PutBack(fd, offset, old, written, size);
      return error;
    }
    written += std::size_t(done);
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

// The name a new text is written under before it takes the file's place.
constexpr char kUnfinishedSuffix[] = ".new";

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The file a path names: through a symbolic link, the file it points to, so that a rewrite
// replaces that file and keeps the link.
std::string FileBehind(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// Gives the new file the old one's owner and group (its group alone when the owner may not
// be given away) and then its mode, which a change of owner may have cut.
int TakeOwnerAndMode(int fd, const struct stat& old) {
  struct stat now {};
  if (fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid) {
    [[maybe_unused]] const int ignored = fchown(fd, uid_t(-1), old.st_gid);
  }
  return fchmod(fd, old.st_mode & 07777) == 0 ? 0 : DosErrorFor(errno, Doing::Write);
}

// Writes all the bytes and waits until they are on the disk.
int WriteDurably(int fd, const std::string& bytes) {
  DosFile file;
  file.fd = fd;
  int error = WriteAll(file, bytes.data(), bytes.size());
  file.fd = -1;
  if (error == 0 && fsync(fd) != 0) error = DosErrorFor(errno, Doing::Write);
  return error;
}

// Makes a rename in the file's folder durable; a folder that cannot be synced is left as is.
void SyncFolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int fd = OpenRetrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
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
  if (BeyondSizeLimit(offset, n)) return kDosWriteError;
  return WriteAllAt(file.fd, offset, static_cast<const char*>(buffer), n);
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

int DosTruncate(DosFile& file, int64_t size) {
  if (file.fd < 0) return kDosNotOpen;
  int result;
  do {
    result = ftruncate(file.fd, off_t(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? 0 : DosErrorFor(errno, Doing::Write);
}

int DosRewrite(const std::string& path, const std::string& bytes) {
  IgnoreFileSizeSignal();
  const std::string target = FileBehind(ResolveDosPath(path));
  // Opening the old file for writing first keeps a file that may only be read as it is.
  struct stat old {};
  bool existed = false;
  const int oldFd = OpenRetrying(target, O_WRONLY | O_CLOEXEC, 0);
  if (oldFd >= 0) {
    existed = fstat(oldFd, &old) == 0;
    close(oldFd);
  } else if (errno != ENOENT) {
    return OpenError(target, errno);
  }
  const std::string fresh = target + kUnfinishedSuffix;
  unlink(fresh.c_str());  // the unfinished text of a rewrite that was cut short
  const int fd = OpenRetrying(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              existed ? 0600 : 0666);
  if (fd < 0) return OpenError(fresh, errno);
  int error = existed ? TakeOwnerAndMode(fd, old) : 0;
  if (error == 0) error = WriteDurably(fd, bytes);
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = DosErrorFor(errno, Doing::Write);
  if (error == 0 && rename(fresh.c_str(), target.c_str()) != 0)
    error = DosErrorFor(errno, Doing::Open);
  if (error != 0) {
    unlink(fresh.c_str());
    return error;
  }
  SyncFolderOf(target);
  return 0;
}

int DosCreatePrivate(const std::string& path, const DosFile& like, DosFile& file) {
  IgnoreFileSizeSignal();
  if (file.fd >= 0) DosClose(file);
  file = DosFile{};
  struct stat model {};
  if (like.fd < 0) return kDosNotOpen;
  if (fstat(like.fd, &model) != 0) return DosErrorFor(errno, Doing::Open);
  const std::string resolved = ResolveDosPath(path);
  // Whatever has the name goes first: a file written through a link planted there would
  // reach whoever planted it.
  if (unlink(resolved.c_str()) != 0 && errno != ENOENT) return OpenError(resolved, errno);
  const int fd = OpenRetrying(resolved, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              model.st_mode & 0666);
  if (fd < 0) return OpenError(resolved, errno);
  // The group's bits mean what they mean for the model only in the model's group.
  struct stat made {};
  if (fstat(fd, &made) == 0 && made.st_gid != model.st_gid &&
      fchown(fd, uid_t(-1), model.st_gid) != 0 && fchmod(fd, made.st_mode & 0606) != 0) {
    const int error = DosErrorFor(errno, Doing::Write);
    close(fd);
    unlink(resolved.c_str());
    return error;
  }
  file.fd = fd;
  file.path = resolved;
  return 0;
}

int DosCreateHolding(const std::string& path, const std::string& bytes) {
  IgnoreFileSizeSignal();
  const std::string target = ResolveDosPath(path);
  const std::string fresh = target + kUnfinishedSuffix;
  // Nodes creating the file at once take turns on its unfinished text; the first makes the
  // file, the others find it there.
  DosFile file;
  file.fd = OpenRetrying(fresh, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file.fd < 0) return OpenError(fresh, errno);
  int error = Lock(file, F_WRLCK, 0, 0);
  struct stat info {};
  if (error == 0 && lstat(target.c_str(), &info) == 0) {
    unlink(fresh.c_str());
    DosClose(file);
    return kDosFileExists;
  }
  if (error == 0) error = DosTruncate(file, 0);
  if (error == 0) error = WriteDurably(file.fd, bytes);
  if (error == 0 && rename(fresh.c_str(), target.c_str()) != 0)
    error = DosErrorFor(errno, Doing::Open);
  if (error != 0) unlink(fresh.c_str());
  const int closeError = DosClose(file);
  if (error != 0) return error;
  SyncFolderOf(target);
  return closeError;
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
  if (fd < 0) return errno == EEXIST ? kDosFileExists : OpenError(resolved, errno);
  close(fd);
  return 0;
}
