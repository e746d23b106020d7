/*
 * Checks DOS-style file calls on top of a POSIX file system, using real files in a scratch
 * directory. Names match whatever their case and an existing file keeps its spelling on disk, so
 * many tests write under one spelling and open under another. Calls return 0 or a DOS error
 * number, and results come back through reference arguments. The later tests cover what several
 * nodes sharing the files depend on: appends, range locks, and creating or replacing a file
 * without touching what a link under that name points to.
 */
#include "platform/host/dos_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

class DosFiles : public ::testing::Test {
 protected:
  // Closes both whether or not the test opened them; on a file that is not open DosClose just
  // returns kDosNotOpen, which is ignored here.
  void TearDown() override {
    DosClose(a);
    DosClose(b);
  }
  ScratchDir dir;
  DosFile a, b;
};

TEST_F(DosFiles, RecordsAreReadAndWrittenInPlace) {
  dir.write("PLYRACE.DAT", std::string(12, '\0'));
  ASSERT_EQ(DosOpen(dir.file("plyrace.dat"), DosOpenMode::ReadWrite, a), 0);
  // The path kept in the open file is the spelling found on disk, not the one asked for.
  EXPECT_EQ(a.path, dir.file("PLYRACE.DAT"));
  const char record[4] = {1, 2, 3, 4};
  ASSERT_EQ(DosWriteAt(a, 4, record, 4), 0);
  char back[4] = {};
  ASSERT_EQ(DosReadAt(a, 4, back, 4), 0);
  EXPECT_EQ(std::memcmp(back, record, 4), 0);
  int64_t size = 0;
  ASSERT_EQ(DosFileSize(a, size), 0);
  EXPECT_EQ(size, 12);
  EXPECT_EQ(dir.read("PLYRACE.DAT"),
            std::string(4, '\0') + "\x01\x02\x03\x04" + std::string(4, '\0'));
  // Bytes 10 to 13 of a 12-byte file: two exist, but a partial record counts as an error and not
  // as a short success.
  EXPECT_EQ(DosReadAt(a, 10, back, 4), kDosReadError) << "a record cut short";
  EXPECT_EQ(DosReadAt(a, 12, back, 1), kDosReadError);
}

TEST_F(DosFiles, ErrorsAreDosNumbers) {
  mkdir(dir.file("Sub").c_str(), 0755);
  EXPECT_EQ(DosOpen(dir.file("missing.dat"), DosOpenMode::Read, a), kDosFileNotFound);
  EXPECT_EQ(DosOpen(dir.file("nodir/x.dat"), DosOpenMode::Read, a), kDosPathNotFound);
  EXPECT_EQ(DosOpen(dir.file("sub"), DosOpenMode::Read, a), kDosAccessDenied);
  EXPECT_EQ(DosOpenAppend(dir.file("lognow.txt"), a), kDosFileNotFound);
  EXPECT_EQ(DosDelete(dir.file("missing.dat")), kDosFileNotFound);
  // The failed opens above must have left the file object closed.
  EXPECT_EQ(DosClose(a), kDosNotOpen);
  char byte;
  EXPECT_EQ(DosReadAt(a, 0, &byte, 1), kDosNotOpen);
  dir.write("ro.dat", "x");
  chmod(dir.file("ro.dat").c_str(), 0444);
  if (geteuid() != 0) {  // root may write anything
    EXPECT_EQ(DosOpen(dir.file("RO.DAT"), DosOpenMode::ReadWrite, a), kDosAccessDenied);
  }
  ASSERT_EQ(DosOpen(dir.file("RO.DAT"), DosOpenMode::Read, a), 0);
  EXPECT_EQ(DosWriteAt(a, 0, "y", 1), kDosInvalidHandle) << "written through a read-only open";
}

TEST_F(DosFiles, CreateUsesTheExistingSpellingAndEmptiesTheFile) {
  dir.write("Info.1", "old contents");
  ASSERT_EQ(DosCreate(dir.file("INFO.1"), a), 0);
  ASSERT_EQ(DosWriteLine(a, "12"), 0);
  ASSERT_EQ(DosWriteText(a, "RIP NO"), 0);
  ASSERT_EQ(DosClose(a), 0);
  // DosWriteLine adds CR LF and DosWriteText adds nothing. None of the old contents may remain
  // after the shorter new text.
  EXPECT_EQ(dir.read("Info.1"), "12\r\nRIP NO");
  EXPECT_FALSE(dir.exists("INFO.1"));
  ASSERT_EQ(DosDelete(dir.file("info.1")), 0);
  EXPECT_FALSE(dir.exists("Info.1"));
}

TEST_F(DosFiles, LinesEndInCrLfOrLf) {
  std::string longLine(300, 'z');
  dir.write("grave.dat", "first\r\nsecond\nwith\rcr\r\n\r\n" + longLine + "\r\nlast");
  ASSERT_EQ(DosOpen(dir.file("GRAVE.DAT"), DosOpenMode::SharedRead, a), 0);
  // A CR without an LF belongs to the line, an empty line counts as one, and the last line needs
  // no ending. The 300 z's are cut to 255, the default limit, and the other 45 are skipped.
  const std::string expected[] = {"first", "second", "with\rcr", "", std::string(255, 'z'), "last"};
  for (const std::string& want : expected) {
    ASSERT_FALSE(DosEof(a));
    std::string line = "junk";
    ASSERT_EQ(DosReadLine(a, line), 0);
    EXPECT_EQ(line, want);
  }
  EXPECT_TRUE(DosEof(a));
  std::string line = "junk";
  // Reading past the end is no error: it returns 0, empties the line and sets atEof. A caller that
  // watches only the result would loop for ever.
  EXPECT_EQ(DosReadLine(a, line), 0);
  EXPECT_EQ(line, "");
  EXPECT_TRUE(a.atEof);
}

TEST_F(DosFiles, ALongLineKeepsItsStartAndTheNextLineFollows) {
  dir.write("t.txt", "abcdefgh\r\nij\r\n");
  ASSERT_EQ(DosOpen(dir.file("t.txt"), DosOpenMode::Read, a), 0);
  std::string line;
  ASSERT_EQ(DosReadLine(a, line, 3), 0);
  EXPECT_EQ(line, "abc");
  ASSERT_EQ(DosReadLine(a, line, 3), 0);
  EXPECT_EQ(line, "ij");
}

TEST_F(DosFiles, BytesUntilTheEnd) {
  dir.write("kragrace.ans", "A\x1b");
  ASSERT_EQ(DosOpen(dir.file("KRAGRACE.ANS"), DosOpenMode::Read, a), 0);
  uint8_t byte = 0xFF;
  ASSERT_EQ(DosReadByte(a, byte), 0);
  EXPECT_EQ(byte, 'A');
  ASSERT_EQ(DosReadByte(a, byte), 0);
  EXPECT_EQ(byte, 0x1B);
  // Reading the last byte does not set atEof; only the read after it does, with a byte of 0. So
  // atEof must be looked at after each read to tell the end from a real zero byte.
  EXPECT_FALSE(a.atEof);
  ASSERT_EQ(DosReadByte(a, byte), 0);
  EXPECT_TRUE(a.atEof);
  EXPECT_EQ(byte, 0);
}

TEST_F(DosFiles, AppendsGoAtTheEnd) {
  dir.write("LOGNOW.TXT", "one\r\n");
  ASSERT_EQ(DosOpenAppend(dir.file("lognow.txt"), a), 0);
  ASSERT_EQ(DosOpenAppend(dir.file("lognow.txt"), b), 0);
  ASSERT_EQ(DosWriteLine(a, "two"), 0);
  ASSERT_EQ(DosWriteLine(b, "three"), 0);
  // The first open writes again after the second has made the file longer. Its line must land at
  // the present end, not at the place where its own last write stopped, or "three" would be
  // overwritten.
  ASSERT_EQ(DosWriteLine(a, "four"), 0);
  EXPECT_EQ(dir.read("LOGNOW.TXT"), "one\r\ntwo\r\nthree\r\nfour\r\n");
}

TEST_F(DosFiles, LocksExcludeAnotherOpenOfTheSameFile) {
  dir.write("plyrace.dat", std::string(8, '\0'));
  ASSERT_EQ(DosOpen(dir.file("plyrace.dat"), DosOpenMode::ReadWrite, a), 0);
  ASSERT_EQ(DosOpen(dir.file("PLYRACE.DAT"), DosOpenMode::ReadWrite, b), 0);
  ASSERT_EQ(DosLockRange(a, 0, 8, true), 0);
  // The lock must belong to the open file and not to the process. Both opens are in this process,
  // and ordinary fcntl record locks would grant the second at once. Bytes 4 to 7 overlap the held
  // 0 to 7, so the call blocks and needs its own thread.
  std::atomic<bool> granted{false};
  std::thread other([&] {
    EXPECT_EQ(DosLockRange(b, 4, 4, true), 0);
    granted = true;
    EXPECT_EQ(DosUnlockRange(b, 4, 4), 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(granted) << "the second open waits while the first holds the range";
  ASSERT_EQ(DosUnlockRange(a, 0, 8), 0);
  other.join();
  EXPECT_TRUE(granted);
  // Shared locks do not exclude each other.
  ASSERT_EQ(DosLockRange(a, 0, 8, false), 0);
  ASSERT_EQ(DosLockRange(b, 0, 8, false), 0);
}

TEST_F(DosFiles, CreateNewSucceedsOnce) {
  EXPECT_EQ(DosCreateNew(dir.file("player.daX")), 0);
  EXPECT_TRUE(dir.exists("player.daX"));
  EXPECT_EQ(DosCreateNew(dir.file("player.daX")), kDosFileExists);
  EXPECT_EQ(DosCreateNew(dir.file("PLAYER.DAX")), kDosFileExists) << "another spelling";
  EXPECT_EQ(DosCreateNew(dir.file("nodir/player.daX")), kDosPathNotFound);
}

TEST_F(DosFiles, RewriteReplacesTheFileUnderItsSpellingModeAndLink) {
  dir.write("Grave.Dat", "old stones");
  chmod(dir.file("Grave.Dat").c_str(), 0640);
  // What a rewrite cut short left, here a link to a file nobody means to write.
  dir.write("victim", "untouched");
  // The planted link has the name the rewrite uses for its new text. Writing through it would
  // change "victim", so the link itself has to go.
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("Grave.Dat.new").c_str()), 0);
  ASSERT_EQ(DosRewrite(dir.file("GRAVE.DAT"), "new stones"), 0);
  EXPECT_EQ(dir.read("Grave.Dat"), "new stones");
  EXPECT_FALSE(dir.exists("GRAVE.DAT"));
  EXPECT_FALSE(dir.exists("Grave.Dat.new"));
  EXPECT_EQ(dir.read("victim"), "untouched");
  struct stat info {};
  ASSERT_EQ(stat(dir.file("Grave.Dat").c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which the new contents must take
  // over from the old file.
  EXPECT_EQ(info.st_mode & 07777, 0640u);

  // A symbolic link stays one: the file it points to gets the new text.
  mkdir(dir.file("drops").c_str(), 0755);
  dir.write("drops/info.1", "old drop");
  ASSERT_EQ(symlink("drops/info.1", dir.file("INFO.1").c_str()), 0);
  ASSERT_EQ(DosRewrite(dir.file("INFO.1"), "new drop"), 0);
  // lstat looks at the link itself, where stat would follow it and report the file behind it.
  ASSERT_EQ(lstat(dir.file("INFO.1").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(dir.read("drops/info.1"), "new drop");

  EXPECT_EQ(DosRewrite(dir.file("fresh.dat"), "first"), 0);
  EXPECT_EQ(dir.read("fresh.dat"), "first");
  EXPECT_EQ(DosRewrite(dir.file("nodir/x.dat"), "x"), kDosPathNotFound);
}

TEST_F(DosFiles, CreatePrivateMakesANewFileWithNoBitTheModelLacks) {
  dir.write("PLAYER.DAT", "records");
  chmod(dir.file("PLAYER.DAT").c_str(), 0640);
  // Only root can give the file a foreign group here, so the group is checked further down under
  // the same condition.
  if (geteuid() == 0) chown(dir.file("PLAYER.DAT").c_str(), 0, 65534);
  ASSERT_EQ(DosOpen(dir.file("player.dat"), DosOpenMode::Read, a), 0);
  dir.write("victim", "mine");
  const mode_t mask = umask(0);  // the bits given are the bits the file gets
  // Each plant puts something under the name before the private file is made, and returns 0 when
  // that worked. The old copy gets mode 0666, as the umask is 0, so reusing it instead of making a
  // new file would show up against the model's 0640.
  const struct {
    const char* what;
    int (*plant)(const char* victim, const char* name);
  } plants[] = {
      {"nothing", [](const char*, const char*) { return 0; }},
      {"a symbolic link",
       [](const char* victim, const char* name) { return symlink(victim, name); }},
      {"a hard link", [](const char* victim, const char* name) { return link(victim, name); }},
      {"an old copy",
       [](const char*, const char* name) {
         const int fd = open(name, O_CREAT | O_WRONLY, 0666);
         return fd < 0 ? -1 : close(fd);
       }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    ASSERT_EQ(p.plant(dir.file("victim").c_str(), dir.file("Player.7").c_str()), 0);
    ASSERT_EQ(DosCreatePrivate(dir.file("player.7"), a, b), 0);
    const std::string made = b.path;  // under the spelling found there
    EXPECT_EQ(made, dir.file(std::string(p.what) == "nothing" ? "player.7" : "Player.7"));
    // If the open had followed the symbolic link or reused the hard link, these bytes would land
    // in "victim". The link count of 1 below also shows that the file shares nothing with another
    // name.
    ASSERT_EQ(DosWriteAt(b, 0, "copied", 6), 0);
    struct stat info {};
    ASSERT_EQ(fstat(b.fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_nlink, 1u);
    if (geteuid() == 0) {
      EXPECT_EQ(info.st_gid, 65534u) << "the model's group";
    }
    EXPECT_EQ(dir.read("victim"), "mine");
    DosClose(b);
    // Frees the name for the next plant, since symlink and link fail on one that exists.
    ASSERT_EQ(DosDelete(made), 0);
  }
  umask(mask);
  mkdir(dir.file("player.8").c_str(), 0755);
  EXPECT_EQ(DosCreatePrivate(dir.file("player.8"), a, b), kDosAccessDenied);
}

TEST_F(DosFiles, CreateHoldingMakesTheFileOnceWithAllItsBytes) {
  dir.write("PLYRACE.DAT", "");
  // Even an empty file under another spelling counts as existing, and it is neither filled nor
  // joined by a second one.
  EXPECT_EQ(DosCreateHolding(dir.file("plyrace.dat"), "abcd"), kDosFileExists);
  EXPECT_EQ(dir.read("PLYRACE.DAT"), "");
  EXPECT_FALSE(dir.exists("plyrace.dat"));
  // Nodes making the same file at once: one makes it, the others find it made.
  std::atomic<int> made{0}, found{0}, failed{0};
  std::vector<std::thread> nodes;
  for (int n = 0; n < 8; ++n) {
    // n is captured by value because the loop goes on changing it while the threads run.
    nodes.emplace_back([&, n] {
      const int result = DosCreateHolding(dir.file("race.dat"), std::string(4000, char('a' + n)));
      ++(result == 0 ? made : result == kDosFileExists ? found : failed);
    });
  }
  for (std::thread& t : nodes) t.join();
  EXPECT_EQ(made, 1);
  EXPECT_EQ(found, 7);
  EXPECT_EQ(failed, 0);
  const std::string bytes = dir.read("race.dat");
  // Each node writes its own letter 4000 times, so the file must be one letter throughout and full
  // length: a mixture or a short file would mean that two nodes wrote or one stopped halfway. An
  // empty file is compared with question marks and fails.
  EXPECT_EQ(bytes, std::string(4000, bytes.empty() ? '?' : bytes[0]));
  EXPECT_FALSE(dir.exists("race.dat.new"));
}

}  // namespace
