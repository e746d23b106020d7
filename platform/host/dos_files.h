#pragma once
#include <cstdint>
#include <string>

// DOS file services on POSIX files, with the DOS rules kept: names are matched against
// the directory without regard to case (a file is opened or created under the spelling it
// already has), records are read and written in place with exactly their size, text
// files end their lines with CR LF. Every operation returns 0 or a DOS error number.

constexpr int kDosFileNotFound = 2;
constexpr int kDosPathNotFound = 3;
constexpr int kDosAccessDenied = 5;
constexpr int kDosInvalidHandle = 6;
constexpr int kDosReadError = 100;   // disk read error (also a short record read)
constexpr int kDosWriteError = 101;  // disk write error (also a short write, a full disk)
constexpr int kDosFileExists = 80;   // create-new found the file already there
constexpr int kDosNotOpen = 103;     // file not open
constexpr int kDosInvalidNumber = 106;

enum class DosOpenMode {
  Read,        // reading, denying nothing
  ReadWrite,   // reading and writing
  SharedRead,  // reading, shared with other nodes
};

struct DosFile {
  int fd = -1;
  std::string path;  // the path as resolved on disk
  // Text reading state: bytes read ahead from the file and the position in them.
  std::string readBuffer;
  std::size_t readPos = 0;
  bool atEof = false;
};

// Resolves a path the way DOS matches 8.3 names: each component that does not exist with
// its exact spelling is looked up in its directory without regard to case. Returns the
// path with the existing spelling, or the path unchanged (with its directory part
// resolved) when no such file exists.
std::string ResolveDosPath(const std::string& path);

int DosOpen(const std::string& path, DosOpenMode mode, DosFile& file);
int DosCreate(const std::string& path, DosFile& file);      // create or empty, for writing
int DosOpenAppend(const std::string& path, DosFile& file);  // must exist; writes go at the end
// Creates a new, empty file for reading and writing that nobody else has open or linked:
// whatever has the name (a file, a symbolic or a hard link) is removed first, and the file is
// made only where no name is, without following a link. It gets no permission bit that the
// open file `like` lacks (and its group, or no group bits).
int DosCreatePrivate(const std::string& path, const DosFile& like, DosFile& file);
int DosClose(DosFile& file);
int DosDelete(const std::string& path);

// Positioned record I/O of exactly n bytes; a short read gives kDosReadError, a short
// write kDosWriteError. A write is all or nothing: when it fails (a full disk, the file-size
// limit) the file keeps its old bytes.
int DosReadAt(DosFile& file, int64_t offset, void* buffer, std::size_t n);
int DosWriteAt(DosFile& file, int64_t offset, const void* buffer, std::size_t n);
int DosFileSize(DosFile& file, int64_t& size);
// Cuts the file to size bytes (DOS: a write of no bytes at that position).
int DosTruncate(DosFile& file, int64_t size);

// Gives a whole file new contents so that, whatever happens (a failure, a kill, a power
// loss), the file holds its old bytes or all of the new ones: they are written beside it under
// its name + ".new", given its owner and mode, synced, and renamed over it. The file must be
// writable (or not exist yet); a symbolic link is kept and the file it points to replaced. A
// ".new" left by a rewrite cut short is replaced by the next one. The caller holds whatever
// lock guards the file.
int DosRewrite(const std::string& path, const std::string& bytes);
// Creates a file holding bytes, only when none has its name (kDosFileExists otherwise): the
// file appears with all of its bytes or not at all, however many nodes try at once.
int DosCreateHolding(const std::string& path, const std::string& bytes);

// Text files. DosReadLine reads up to the next line end (CR LF, or a lone LF) and gives the
// line without it; at the end of the file it gives an empty line and sets atEof. A line
// longer than maxLength keeps its first maxLength characters; the rest is skipped.
int DosReadLine(DosFile& file, std::string& line, std::size_t maxLength = 255);
// Reads one byte; at the end of the file sets atEof and gives 0.
int DosReadByte(DosFile& file, uint8_t& byte);
bool DosEof(DosFile& file);
// Writes text followed by CR LF, or as it is; all or nothing, like DosWriteAt.
int DosWriteLine(DosFile& file, const std::string& line);
int DosWriteText(DosFile& file, const std::string& text);

// Byte-range locks between nodes (POSIX record locks); the lock call waits until granted.
int DosLockRange(DosFile& file, int64_t offset, int64_t length, bool exclusive);
int DosUnlockRange(DosFile& file, int64_t offset, int64_t length);

// Atomic create of an empty marker file: 0 when this call created it, kDosFileExists when it
// exists already, another error number otherwise (kDosAccessDenied: it may not be made).
int DosCreateNew(const std::string& path);
