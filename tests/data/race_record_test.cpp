/*
 * Checks the module's own per-player counter file, plyrace.dat. LoadRaceRecord searches it from
 * the start for dropInfo.recordNumber and fills raceRecord; SaveRaceRecord then rewrites the
 * record that was found or appends a new one. A record is four bytes: naps taken, grave searches,
 * and the player number with its low byte first. Tests build files with RaceFileBytes, run a load,
 * a change and a save, and compare the whole file. The last test does this from two processes at
 * once.
 */
#include "data/race_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "data/drop_file.h"
#include "door/door.h"
#include "main/main.h"
#include "tests/support/guarded_child.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/machine_rig.h"

namespace {

class RaceRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MachineReset(TestBoard());
    ModuleStateReset();
    InstallExitTrap();
    doorState.moduleDir = dir.path() + "/";
  }
  // Loads the record of player `number`; returns the exit code when that ended the
  // program, or kProgramWentOn.
  int Load(uint16_t number) {
    // Clears what an earlier load left behind, so that each call acts like a newly started
    // program.
    RaceRecordReset();
    dropInfo.recordNumber = number;
    return ExitCodeOf(LoadRaceRecord);
  }
  void Save() { SaveRaceRecord(); }
  std::string File() const { return dir.read("plyrace.dat"); }
  ScratchDir dir;
};

TEST_F(RaceRecordTest, NoFileGivesFreshCountersAndCreatesItAtTheSave) {
  ASSERT_EQ(Load(7), kProgramWentOn);
  EXPECT_EQ(raceRecord.napsTaken, 0);
  EXPECT_EQ(raceRecord.graveSearches, 0);
  EXPECT_EQ(raceRecord.recordNumber, 7);
  raceRecord.napsTaken = 2;
  Save();
  // On disk this is 02 00 07 00.
  EXPECT_EQ(File(), RaceFileBytes({{2, 0, 7}}));
}

TEST_F(RaceRecordTest, FindsTheCallersRecordAndRewritesOnlyIt) {
  // Record 300 exercises both bytes of the little-endian number; the second record with
  // the caller's number is never touched.
  dir.write("plyrace.dat", RaceFileBytes({{1, 1, 5}, {3, 1, 300}, {9, 9, 300}}));
  ASSERT_EQ(Load(300), kProgramWentOn);
  EXPECT_EQ(raceRecord.napsTaken, 3);
  EXPECT_EQ(raceRecord.graveSearches, 1);
  raceRecord.graveSearches = 2;
  Save();
  EXPECT_EQ(File(), RaceFileBytes({{1, 1, 5}, {3, 2, 300}, {9, 9, 300}}));
}

TEST_F(RaceRecordTest, ANewPlayerIsAppendedAfterTheOthers) {
  dir.write("plyrace.dat", RaceFileBytes({{4, 1, 0}, {2, 2, 1}}));
  ASSERT_EQ(Load(2), kProgramWentOn);
  EXPECT_EQ(raceRecord.napsTaken, 0);  // the last record read is not kept
  EXPECT_EQ(raceRecord.recordNumber, 2);
  raceRecord.napsTaken = 1;
  Save();
  EXPECT_EQ(File(), RaceFileBytes({{4, 1, 0}, {2, 2, 1}, {1, 0, 2}}));
}

TEST_F(RaceRecordTest, AnIncompleteTailFailsOnlyWhenTheSearchReachesIt) {
  // Half a record: two bytes where four are needed.
  const std::string tail = "\x05\x06";
  const std::string start = RaceFileBytes({{1, 0, 3}, {2, 0, 4}}) + tail;
  dir.write("plyrace.dat", start);
  // Player 9 is in neither whole record, so the search runs on into the tail and fails without
  // changing the file.
  EXPECT_EQ(Load(9), 100);
  EXPECT_EQ(File(), start);

  // Player 4 is found in the second record, before the tail, so the load succeeds and the save
  // replaces four bytes in place.
  ASSERT_EQ(Load(4), kProgramWentOn);
  raceRecord.napsTaken = 7;
  Save();
  EXPECT_EQ(File(), RaceFileBytes({{1, 0, 3}, {7, 0, 4}}) + tail);
}

TEST_F(RaceRecordTest, AFileMadeByAnotherNodeAfterTheLoadIsAppendedTo) {
  ASSERT_EQ(Load(1), kProgramWentOn);
  // The load saw no file, so a save that simply created one would wipe out the other node's
  // record.
  dir.write("plyrace.dat", RaceFileBytes({{5, 5, 2}}));
  Save();
  EXPECT_EQ(File(), RaceFileBytes({{5, 5, 2}, {0, 0, 1}}));
}

TEST_F(RaceRecordTest, TwoNodesAddingPlayersAtOnceLoseNoRecord) {
  constexpr int kPerNode = 300;
  pid_t nodes[2];
  for (int node = 0; node < 2; ++node) {
    nodes[node] = ForkGuardedChild();
    ASSERT_GE(nodes[node], 0);
    if (nodes[node] == 0) {
      int code = 0;
      for (int i = 0; i < kPerNode && code == 0; ++i) {
        // Node 0 uses the numbers 0 to 299 and node 1 uses 1000 to 1299, so no player is shared
        // and each save has to append.
        int ended = Load(uint16_t(node * 1000 + i));
        if (ended != kProgramWentOn) code = 10;
        raceRecord.napsTaken = uint8_t(node + 1);
        if (ExitCodeOf([this] { Save(); }) != kProgramWentOn) code = 11;
      }
      // Leaves the child without running destructors or exit handlers, so it neither removes the
      // parent's scratch directory nor goes on to the checks below.
      _exit(code);
    }
  }
  for (pid_t pid : nodes) {
    int status = 0;
    ASSERT_EQ(WaitGuardedChild(pid, &status), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string bytes = File();
  ASSERT_EQ(bytes.size(), std::size_t(2 * kPerNode * 4));
  std::map<int, int> seen;
  for (std::size_t at = 0; at < bytes.size(); at += 4) {
    // The casts keep bytes above 127 from turning negative: 1000 is stored as E8 03.
    int number = uint8_t(bytes[at + 2]) | (uint8_t(bytes[at + 3]) << 8);
    // The naps byte carries the writer's mark: number 1000 gives 1000 / 1000 + 1 = 2, the value
    // node 1 stored.
    EXPECT_EQ(uint8_t(bytes[at]), number / 1000 + 1);
    ++seen[number];
  }
  // The size check allows 600 records; 600 different numbers among them mean that none was
  // overwritten or doubled.
  EXPECT_EQ(seen.size(), std::size_t(2 * kPerNode));
}

}  // namespace
