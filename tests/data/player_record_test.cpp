/*
 * Checks how one player's record is loaded from the host's player file, changed and saved in
 * place. The fixture writes three records and points dropInfo.recordNumber at the middle one, so
 * damage to either neighbour would show. Loading fills the global playerRecord and sets
 * playerRecordLoaded; the abort save uses that flag's state to choose between memory and file. The
 * tests compare raw file bytes, since the file belongs to the host and its other contents must
 * survive. The length-prefixed text helpers are tested on a plain buffer.
 */
#include "data/player_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "data/drop_file.h"
#include "door/door.h"
#include "main/main.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/machine_rig.h"

namespace {

class PlayerRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MachineReset(TestBoard());
    ModuleStateReset();
    InstallExitTrap();
    players = {MakePlayer(0, "Ada", 1, 10, false), MakePlayer(1, "Bo", 2, 20, true),
               MakePlayer(2, "Cy", 3, 30, true)};
    // Both flags start nonzero, so that the abort save's clearing of them can be seen.
    players[1].sleepsAtInn = 5;
    players[1].clearOnAbortFlag = 5;
    original = PlayerFileBytes(players);
    dir.write("player.dat", original);  // found whatever its case
    doorState.playerFilePath = dir.path() + "/PLAYER.DAT";
    // Record numbers count from 0, so 1 selects Bo, whose bytes start at kPlayerRecordSize.
    dropInfo.recordNumber = 1;
  }
  // Runs an operation; the exit code when it ended the program, or kProgramWentOn.
  template <typename Operation>
  int Run(Operation operation) {
    return ExitCodeOf(operation);
  }
  std::string File() const { return dir.read("player.dat"); }
  ScratchDir dir;
  std::vector<PlayerRecord> players;
  std::string original;
};

TEST_F(PlayerRecordTest, BytesOutsideTheChangedFieldsSurviveLoadAndSave) {
  ASSERT_EQ(Run(LoadPlayerRecord), kProgramWentOn);
  EXPECT_TRUE(playerRecordLoaded);
  EXPECT_EQ(std::memcmp(&playerRecord, &players[1], sizeof(PlayerRecord)), 0);
  // Four different bytes, so a wrong byte order would show: the file must hold them lowest first,
  // as 04 03 02 01.
  playerRecord.gold = 0x01020304;
  ASSERT_EQ(Run(SavePlayerRecord), kProgramWentOn);
  std::string expected = original;
  const char gold[] = {0x04, 0x03, 0x02, 0x01};
  expected.replace(kPlayerRecordSize + offsetof(PlayerRecord, gold), 4, gold, 4);
  EXPECT_EQ(File(), expected);
}

TEST_F(PlayerRecordTest, AnAbortClearsTheTwoFlags) {
  // Not loaded yet: the record comes from the file first.
  ASSERT_EQ(Run(SavePlayerRecordOnAbort), kProgramWentOn);
  PlayerRecord saved = RecordInFile(File(), 1);
  EXPECT_EQ(saved.sleepsAtInn, 0);
  EXPECT_EQ(saved.clearOnAbortFlag, 0);
  // Putting the two flags back to 5 lets one memcmp prove that the rest of the record is
  // unchanged.
  saved.sleepsAtInn = 5;
  saved.clearOnAbortFlag = 5;
  EXPECT_EQ(std::memcmp(&saved, &players[1], sizeof(PlayerRecord)), 0);

  // Loaded: the record in memory, changes included, is what is written.
  dir.write("player.dat", original);
  ASSERT_EQ(Run(LoadPlayerRecord), kProgramWentOn);
  playerRecord.gold = 999;
  ASSERT_EQ(Run(SavePlayerRecordOnAbort), kProgramWentOn);
  saved = RecordInFile(File(), 1);
  EXPECT_EQ(int32_t(saved.gold), 999);  // a copy: the packed field is not aligned
  EXPECT_EQ(saved.sleepsAtInn, 0);
  EXPECT_EQ(int32_t(RecordInFile(File(), 0).gold), 10);
}

TEST_F(PlayerRecordTest, ARecordBeyondTheEndFailsAndWritesNothing) {
  // With three records the valid numbers are 0 to 2, so 3 starts exactly at the end of the file.
  dropInfo.recordNumber = 3;  // as many records as the file holds
  EXPECT_EQ(Run(LoadPlayerRecord), 100);
  EXPECT_FALSE(playerRecordLoaded);
  // Nothing is loaded, so the abort save has to read first and ends with the same code 100 before
  // it can write.
  EXPECT_EQ(Run(SavePlayerRecordOnAbort), 100);
  EXPECT_EQ(File(), original);

  dir.write("player.dat", original.substr(0, 2 * kPlayerRecordSize + 100));  // a cut last record
  dropInfo.recordNumber = 2;
  EXPECT_EQ(Run(LoadPlayerRecord), 100);
  EXPECT_EQ(File().size(), 2u * kPlayerRecordSize + 100);
}

TEST_F(PlayerRecordTest, AMissingPlayerFileIsFatal) {
  std::remove(dir.file("player.dat").c_str());
  EXPECT_EQ(Run(LoadPlayerRecord), 2);
  // The configured path is in capitals, so this is the name a load that created the file would
  // leave behind.
  EXPECT_FALSE(dir.exists("PLAYER.DAT"));
}

TEST(RecordTextTest, ReadsAndStoresLengthPrefixedTexts) {
  uint8_t field[1 + 5];
  std::memset(field, 'z', sizeof(field));
  struct Case {
    uint8_t length;
    const char* text;
  };
  // The length byte is limited to the field's room: 200 still gives five characters and does not
  // read past the buffer.
  const Case reads[] = {{0, ""}, {3, "zzz"}, {5, "zzzzz"}, {200, "zzzzz"}};
  for (const Case& c : reads) {
    field[0] = c.length;
    EXPECT_EQ(RecordText(field, 5), c.text) << int(c.length);
  }
  SetRecordText(field, 5, "ab");
  EXPECT_EQ(field[0], 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(field + 1), 5), "abzzz");  // rest left alone
  // Eight characters do not fit, so the first five are kept.
  SetRecordText(field, 5, "abcdefgh");
  EXPECT_EQ(RecordText(field, 5), "abcde");
}

}  // namespace
