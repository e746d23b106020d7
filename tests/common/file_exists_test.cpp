/*
 * Checks that DOS-style names find files whatever their letter case, and that FileExists follows
 * the same matching. Every test starts from the small mixed-case tree built by the fixture.
 */
#include "common/file_exists.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/host/dos_files.h"
#include "tests/support/harness.h"

namespace {

// Gives each test its own directory with one file at the top and one in a subdirectory, so
// matching is tried at both depths.
class DosNames : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.write("Player.Dat", "p");
    mkdir(dir.file("Host").c_str(), 0755);
    dir.write("Host/INFO.1", "i");
  }
  ScratchDir dir;
};

TEST_F(DosNames, ResolvesEachComponentWithoutRegardToCase) {
  EXPECT_EQ(ResolveDosPath(dir.file("PLAYER.DAT")), dir.file("Player.Dat"));
  EXPECT_EQ(ResolveDosPath(dir.file("player.dat")), dir.file("Player.Dat"));
  EXPECT_EQ(ResolveDosPath(dir.file("host/info.1")), dir.file("Host/INFO.1"));
  EXPECT_EQ(ResolveDosPath(dir.file("Player.Dat")), dir.file("Player.Dat"));
}

TEST_F(DosNames, MissingFileKeepsItsNameButGetsTheDirectorysSpelling) {
  EXPECT_EQ(ResolveDosPath(dir.file("HOST/lognow.txt")), dir.file("Host/lognow.txt"));
  // With no directory to match, the path comes back unchanged.
  EXPECT_EQ(ResolveDosPath(dir.file("nodir/x.dat")), dir.file("nodir/x.dat"));
}

TEST_F(DosNames, ExactSpellingWinsOverAnotherCase) {
  // Both files can exist side by side only on a case-sensitive file system.
  dir.write("grave.dat", "lower");
  dir.write("GRAVE.DAT", "upper");
  EXPECT_EQ(ResolveDosPath(dir.file("grave.dat")), dir.file("grave.dat"));
  EXPECT_EQ(ResolveDosPath(dir.file("GRAVE.DAT")), dir.file("GRAVE.DAT"));
  // Neither spelling given: the choice is stable (the first in byte order).
  EXPECT_EQ(ResolveDosPath(dir.file("Grave.Dat")), dir.file("GRAVE.DAT"));
}

TEST_F(DosNames, FileExistsOnlyForReadableFiles) {
  EXPECT_TRUE(FileExists(dir.file("PLAYER.DAT")));
  EXPECT_TRUE(FileExists(dir.file("HOST/Info.1")));
  EXPECT_FALSE(FileExists(dir.file("kragrace.cfg")));
  EXPECT_FALSE(FileExists(dir.file("host"))) << "a directory is not a file";
  // A regular file used as a directory must give false.
  EXPECT_FALSE(FileExists(dir.file("Player.Dat/x")));
}

}  // namespace
