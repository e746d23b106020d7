/*
 * Plays the graveyard area from scripted keys and checks what it leaves behind: grave.dat, the
 * player and race records, and the text on screen. PlayArea runs one entry point, and the result
 * holds the screen at each key wait, so waits[n] is what the caller saw before key n was taken.
 * Tests that depend on luck work out the coming random draws first and then set the same random
 * state. The ghost tests add a PLAYER.DAT of three players, and the last group forks processes
 * that write to one grave.dat together. Loops over cases call SetUp again by hand, because the
 * cases of one test share a single fixture.
 */
#include "graveyard/graveyard.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/random.h"
#include "data/drop_file.h"
#include "data/player_record.h"
#include "data/race_record.h"
#include "platform/host/clock.h"
#include "tests/support/game_fixture.h"
#include "tests/support/guarded_child.h"

namespace {

using GraveyardTest = GameTest;

// Builds a headstone as grave.dat stores it, colour codes included. The fixed text takes 28
// characters, so a name of 30 and an epitaph of 37 make 95, more than the 80 a line may hold.
std::string Stone(const std::string& name, const std::string& epitaph) {
  return name + "`2's tombstone reads, \"`0" + epitaph + "`2\"";
}

// Gives the file bytes for these lines. The last line gets its CR LF too, so comparing with the
// whole file also checks how it ends.
std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

std::vector<std::string> Numbered(int count, const std::string& prefix = "line ") {
  std::vector<std::string> lines;
  for (int i = 1; i <= count; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

// PlayArea is given a function without arguments, so this and the next function fix the flag that
// tells WriteHeadstone whether the menu had found a file.
void WriteOnExistingFile() {
  WriteHeadstone(true);
}
void WriteOnNewFile() {
  WriteHeadstone(false);
}

TEST_F(GraveyardTest, FirstHeadstoneCreatesTheFileAndOpensTheSearch) {
  // S is not offered before the first headstone and is ignored.
  const AreaRun run = PlayArea(RunGraveyard, {"S", "w", "Here I lie\r", "r"});
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(scratch.read("grave.dat"), Lines({Stone("Tester", "Here I lie")}));
  // The ignored S must not use up the one search a record has.
  EXPECT_EQ(raceRecord.graveSearches, 0);
  const std::string first = run.waits[0];
  EXPECT_EQ(ScreenRowOf(first, 2), std::string(28, ' ') + "Gorvald Tusk's Grave Yard");
  EXPECT_EQ(ScreenRowOf(first, 5),
            "  Noboy else has been brave enough to write on there headstone.");
  EXPECT_EQ(ScreenRowOf(first, 9), " (R)un back to Gorvald Tusk'sDust Mile");
  EXPECT_EQ(first.find("(S)earch"), std::string::npos);
  const std::string after = run.waits.back();
  // The stored line carries colour codes, but the screen row shows the text without them.
  EXPECT_EQ(ScreenRowOf(after, 5), "Tester's tombstone reads, \"Here I lie\"");
  EXPECT_EQ(ScreenRowOf(after, 8), " (S)earch the Grave Yard... or");
  EXPECT_EQ(ScreenRowOf(after, 10), " (R)un back to Gorvald Tusk's Dust Mile");
}

// One headstone written to a prepared file. An empty before means that no grave.dat is created at
// all, and after is compared with the complete file contents.
struct StoneCase {
  const char* what;
  std::string before;
  std::string typed;
  std::string after;
};

TEST_F(GraveyardTest, NewLineJoinsTheFileByTheElevenLineRule) {
  const std::vector<std::string> eleven = Numbered(11);
  std::vector<std::string> pushed(eleven.begin() + 1, eleven.end());
  pushed.push_back(Stone("Tester", "new"));
  const std::string longLine(100, 'x');
  // A file of exactly eleven lines loses its oldest to make room, but one that is already longer
  // is cut to its first eleven, and the new headstone is then not among them. The limits of 80 for
  // a line and 37 for an epitaph are tried with longer input.
  const StoneCase cases[] = {
      {"appended", Lines(Numbered(3)), "new\r",
       Lines({"line 1", "line 2", "line 3", Stone("Tester", "new")})},
      {"twelfth pushes out the oldest", Lines(eleven), "new\r", Lines(pushed)},
      {"hand-edited file keeps its first eleven", Lines(Numbered(14)), "new\r", Lines(eleven)},
      {"long lines keep 80", Lines({longLine, "b"}), "new\r",
       Lines({std::string(80, 'x'), "b", Stone("Tester", "new")})},
      {"empty lines dropped", "a\r\n\r\nb\r\n", "new\r", Lines({"a", "b", Stone("Tester", "new")})},
      {"empty epitaph", Lines({"a"}), "\r", Lines({"a", Stone("Tester", "")})},
      {"epitaph keeps 37", "", std::string(45, 'e') + "\r",
       Lines({Stone("Tester", std::string(37, 'e'))})},
      {"lower-case ghost words are an epitaph", "", "i am a ghost.\r",
       Lines({Stone("Tester", "i am a ghost.")})},
  };
  // Without the SetUp for each case, the grave.dat of the case before would still be there, and
  // the cases that expect a single line would find more.
  for (const StoneCase& c : cases) {
    SetUp();
    if (!c.before.empty()) scratch.write("grave.dat", c.before);
    const AreaRun run = PlayArea(WriteOnExistingFile, {c.typed});
    ASSERT_TRUE(run.returned) << c.what;
    EXPECT_EQ(scratch.read("grave.dat"), c.after) << c.what;
  }
}

TEST_F(GraveyardTest, HeadstoneLineIsCutAtEighty) {
  // A name length byte beyond the field reads as the whole 30-character field.
  std::memset(playerRecord.name + 1, 'N', kNameCapacity);
  // Byte 0 of the name holds its length and the text starts at byte 1. 255 is far more than the
  // field has, so the reader must limit it to the capacity and not run on into the fields behind.
  playerRecord.name[0] = 255;
  const AreaRun run = PlayArea(WriteOnNewFile, {std::string(37, 'e') + "\r"});
  ASSERT_TRUE(run.returned);
  const std::string full = Stone(std::string(30, 'N'), std::string(37, 'e'));
  // Makes sure the cut is really tried: 30 + 28 + 37 is 95 characters, of which 80 are kept. The
  // epitaph starts after 55, so 25 of its characters survive and the closing quote is lost.
  ASSERT_GT(full.size(), 80u);
  EXPECT_EQ(scratch.read("grave.dat"), Lines({full.substr(0, 80)}));
  // A second visit reads the cut line back from the file, which shows that a line without its
  // closing code and quote can still be drawn.
  const AreaRun shown = PlayArea(RunGraveyard, {"R"});
  EXPECT_EQ(ScreenRowOf(shown.waits[0], 5).substr(0, 30), std::string(30, 'N'));
}

TEST_F(GraveyardTest, MenuListsEveryLineOfTheFile) {
  // Fourteen lines: the menu's 23rd line brings the <More> pause.
  scratch.write("grave.dat", Lines(Numbered(13)) + std::string(90, 'y') + "\r\n");
  // The space answers the <More> pause, and only then does R reach the menu.
  const AreaRun run = PlayArea(RunGraveyard, {" ", "R"});
  ASSERT_TRUE(run.returned);
  for (int i = 1; i <= 13; ++i) {
    EXPECT_EQ(ScreenRowOf(run.waits[0], 4 + i), "line " + std::to_string(i));
  }
  EXPECT_EQ(ScreenRowOf(run.waits[0], 18), std::string(80, 'y'));
  EXPECT_NE(run.waits[0].find("<More>"), std::string::npos);
  // The count covers all the lines in the file. The limit of eleven applies when a headstone is
  // written, not when the menu reads.
  EXPECT_EQ(headstoneCount, 14);
}

TEST_F(GraveyardTest, NewFileFromAnotherNodeIsExtendedNotReplaced) {
  // The menu saw no file, but another node wrote one before the caller finished typing.
  scratch.write("grave.dat", Lines({"other node"}));
  // The false flag tells only what the menu saw earlier. The writer has to look at the file again,
  // or the other node's line would be lost.
  const AreaRun run = PlayArea(WriteOnNewFile, {"mine\r"});
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(scratch.read("grave.dat"), Lines({"other node", Stone("Tester", "mine")}));
}

TEST_F(GraveyardTest, GhostWordsSaveNothing) {
  // The ghost takes two forest fights, so one is just too few for it to appear and two is just
  // enough.
  for (int16_t forestFights : {1, 2}) {
    SetUp();
    scratch.write("grave.dat", Lines({"a"}));
    playerRecord.forestFights = forestFights;
    // With two forest fights the ghost asks its price; N ends the encounter.
    const AreaRun run = PlayArea(WriteOnExistingFile, {std::string(kGhostWords) + "\r", "N"});
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(scratch.read("grave.dat"), Lines({"a"}));
    // The unary plus makes a temporary copy, so the test macro binds its reference to that and not
    // to the field inside the record.
    EXPECT_EQ(+playerRecord.forestFights, forestFights);
    const bool ghost =
        run.all().find("You see a ghost rise from another headstone.") != std::string::npos;
    EXPECT_EQ(ghost, forestFights == 2);
    // Too few fights: the caller sees "Saving..." as for any epitaph, yet the file stays as it
    // was. The scripted N is left over, because there is only the one wait for the epitaph.
    if (forestFights == 1) {
      EXPECT_EQ(run.waits.size(), 1u);
      EXPECT_NE(run.screen.find("Saving..."), std::string::npos);
    }
  }
}

TEST_F(GraveyardTest, SearchIsAllowedOncePerRecord) {
  scratch.write("grave.dat", Lines({"a"}));
  SetRandomState(0);
  // The search draws the contents of the eight tombs first, each from 0 to 3, and then the tomb
  // with the gold from 0 to 7. The list of ranges must follow that order, or the prediction is
  // worth nothing.
  const std::vector<uint16_t> d = DrawsFrom(0, {4, 4, 4, 4, 4, 4, 4, 4, 8});
  const int other = d[8] + 1 == 1 ? 2 : 1;  // a tomb without the gold
  // The first S searches and the space leaves its result. The second S is refused and needs a
  // space as well before R can leave.
  const AreaRun run =
      PlayArea(RunGraveyard, {"S", std::to_string(other) + "\r", " ", "S", " ", "R"});
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(raceRecord.graveSearches, 1);
  // The refusal follows the prompt on its line.
  const std::string refusal =
      "So, What are you going to do? A magical force field keeps you from searching the grave "
      "yard\r\nagain.\r\n";
  // One refusal and one tomb prompt together show that the second S was turned away before it
  // could ask for a tomb.
  EXPECT_EQ(CountOf(run.said(), refusal), 1);
  EXPECT_EQ(CountOf(run.said(), "Look behind which Tomb Stone? (1-8): "), 1);

  // A later visit with the same record is refused as well.
  const AreaRun later = PlayArea(RunGraveyard, {"s", " ", "r"});
  ASSERT_TRUE(later.returned);
  EXPECT_EQ(CountOf(later.said(), refusal), 1);
  EXPECT_EQ(later.said().find("Look behind which Tomb"), std::string::npos);
  EXPECT_EQ(raceRecord.graveSearches, 1);
}

TEST_F(GraveyardTest, TombsWithoutTheGold) {
  // The contents are drawn from 0 and this list is used from 1, so a draw of 0 means "DIRT." and 3
  // means "AIR.". The empty first entry only fills the place.
  const char* finds[] = {"", "DIRT.", "FAKE GOLD.", "BONES.", "AIR."};
  for (uint32_t state : {0u, 77u, 1234u, 99999u}) {
    SetUp();
    const std::vector<uint16_t> d = DrawsFrom(state, {4, 4, 4, 4, 4, 4, 4, 4, 8});
    const int goldTomb = d[8] + 1;
    for (int pick = 1; pick <= 8; ++pick) {
      // The tomb with the gold asks a further question, which these two keys do not answer.
      // SackOfGold covers it.
      if (pick == goldTomb) continue;
      SetUp();
      // Each pick starts from the same state, so the eight tombs hold what d predicts whichever
      // one is opened.
      SetRandomState(state);
      const AreaRun run = PlayArea(SearchGraves, {std::to_string(pick) + "\r", " "});
      ASSERT_TRUE(run.returned);
      // waits[0] is the tomb prompt and waits[1] the screen with the find. Tomb numbers start at
      // 1, so tomb 3 is described by d[2].
      EXPECT_NE(run.waits[1].find(std::string(" You find an old sack filled with ") +
                                  finds[d[pick - 1] + 1]),
                std::string::npos)
          << state << " tomb " << pick;
      EXPECT_NE(run.waits[1].find(std::string(18, '.')), std::string::npos);
      EXPECT_EQ(+playerRecord.gold, 1000);
      EXPECT_EQ(+playerRecord.experience, 500);
    }
  }
}

// One sack of gold with its answer. The sack holds 50 times the level: level 1 turns 1000 gold
// into 1050, level 10 into 1500. Giving it away adds experience, 10 at level 1 and 20 at level 2.
struct GoldCase {
  const char* what;
  uint16_t penaltyDraw;  // the Random(2) after the find
  const char* answer;
  int16_t level;
  int32_t experience;
  int32_t goldAfter;
  int32_t experienceAfter;
  const char* feeling;  // nullptr: no feeling line
};

TEST_F(GraveyardTest, SackOfGold) {
  // The penalty applies only when the gold is kept and the draw is 1. It costs 10 experience at
  // level 1 and 1000 at level 10. It is left out when the result would come down to -2147483647: a
  // start 1000 above that stays unchanged, while 1001 above ends 1 above it. The evil feeling is
  // shown in both cases.
  const GoldCase cases[] = {
      {"kept with the penalty", 1, "N", 1, 500, 1050, 490,
       "Your heart fills with an evil feeling...."},
      {"penalty below zero", 1, "N", 1, 5, 1050, -5, "evil"},
      {"given away", 1, "Y", 1, 500, 1000, 510, "Your heart fills with a warm feeling...."},
      {"given away without the penalty draw", 0, "y", 2, 500, 1000, 520, "warm"},
      {"kept silently", 0, "N", 1, 500, 1050, 500, nullptr},
      {"penalty at the floor", 1, "N", 10, -2147483647 + 1000, 1500, -2147483647 + 1000, "evil"},
      {"penalty above the floor", 1, "N", 10, -2147483647 + 1001, 1500, -2147483647 + 1, "evil"},
  };
  for (const GoldCase& c : cases) {
    SetUp();
    playerRecord.level = c.level;
    playerRecord.experience = c.experience;
    // Any contents; the gold behind tomb 5, then the penalty draw.
    uint32_t state = 0;
    // Tries one state after another until the draws fit. About one in sixteen does, as the tomb is
    // one of eight and the penalty one of two, so the loop ends soon although it has no limit.
    for (uint32_t s = 1;; ++s) {
      const std::vector<uint16_t> d = DrawsFrom(s, {4, 4, 4, 4, 4, 4, 4, 4, 8, 2});
      // Draws count from 0, so 4 stands for tomb 5, the one the keys choose.
      if (d[8] == 4 && d[9] == c.penaltyDraw) {
        state = s;
        break;
      }
    }
    SetRandomState(state);
    // Tomb choices 9, -1 and a letter are asked again; the tombs stay as drawn.
    const AreaRun run = PlayArea(SearchGraves, {"9\r", "-1\r", "x\r", "5\r", c.answer, " "});
    ASSERT_TRUE(run.returned) << c.what;
    // Six keys and six waits: four tomb prompts, of which three get a bad answer, then the
    // question about the fund in waits[4] and the closing pause in waits[5].
    EXPECT_EQ(run.waits.size(), 6u) << c.what;
    EXPECT_EQ(+playerRecord.gold, c.goldAfter) << c.what;
    EXPECT_EQ(+playerRecord.experience, c.experienceAfter) << c.what;
    const std::string sack =
        "You found an old sack filled with " + std::to_string(50 * c.level) + " gold in it.";
    EXPECT_NE(run.waits[4].find(sack), std::string::npos) << c.what;
    EXPECT_NE(run.waits[4].find(" Do You give the gold to the Missing Children's Fund? :"),
              std::string::npos);
    if (c.feeling) {
      EXPECT_NE(run.waits[5].find(c.feeling), std::string::npos) << c.what;
    } else {
      EXPECT_EQ(run.waits[5].find("feeling"), std::string::npos) << c.what;
    }
  }
}

// --- The ghost ---------------------------------------------------------------------------

class GhostTest : public GameTest {
 protected:
  void SetUp() override {
    GameTest::SetUp();
    dropInfo.recordNumber = 0;
    PlayerRecord bob = SampleRecord("Big Bob", 7);
    bob.experience = -12;
    bob.gold = 31;
    bob.hasHorse = 1;
    bob.kids = 2;
    bob.wyvernKills = 3;
    bob.sleepsAtInn = 5;
    bob.dead = 5;
    bob.skillInterest = 3;
    bob.mysticalSkill = 4;
    bob.mysticalUses = -2;
    // Longer than the listing has room for: ShowsEveryOptionalLine expects only its first 17
    // characters, "Shining Plate Arm".
    SetRecordText(bob.armour, kArmourCapacity, "Shining Plate Armour X");
    PlayerRecord sue = SampleRecord("Bobby Sue", 2);
    records = {SampleRecord("Tester", 1), bob, sue};
    WritePlayers(records);
  }
  // Writes the records as raw bytes one after another, without a header, so the memory layout of
  // PlayerRecord is the file format. A value of extra smaller than a record leaves an incomplete
  // one at the end.
  void WritePlayers(const std::vector<PlayerRecord>& list, std::size_t extra = 0) {
    std::string bytes;
    for (const PlayerRecord& r : list) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
    bytes.append(extra, '\0');
    scratch.write("PLAYER.DAT", bytes);
  }
  // Kept after SetUp so that a test can add a player or a broken tail and write the file again.
  std::vector<PlayerRecord> records;
};

TEST_F(GhostTest, ShowsTheChosenPlayersStatsForTwoForestFights) {
  playerRecord.forestFights = 10;
  // Players are offered in file order. Refusing Big Bob moves on to Bobby Sue, and only the
  // accepted one is paid for, which takes the forest fights from 10 to 8.
  const AreaRun run = PlayArea(GhostStats, {"y", "bob\r", "N", "Y", " "});
  ASSERT_TRUE(run.returned);
  EXPECT_EQ(+playerRecord.forestFights, 8);
  ASSERT_EQ(run.waits.size(), 5u);
  EXPECT_NE(
      run.waits[0].find("Do you give up 2 of your 10 forest fights for one player's stats? (Y/N):"),
      std::string::npos);
  EXPECT_NE(run.waits[2].find("Do you mean Big Bob? (Y/N):"), std::string::npos);
  EXPECT_NE(run.waits[3].find("Do you mean Bobby Sue? (Y/N):"), std::string::npos);
  // The listing starts on a cleared screen, so entry i belongs to row i + 1. The two empty entries
  // are blank rows that must be there.
  const std::vector<std::string> expected = {
      "The Ghost says, \"I just took two (2) forest fights off of your hands.\"",
      "  Bobby Sue's Stats...",
      std::string("-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-"),
      "  Experience : 500",
      "  Level : 2",
      "  HitPoints :( 50 of 60 )",
      "  Forest Fights : 10",
      "  Player Fights Left : 3",
      "  Gold In Hand : 1000",
      "  Gold In Bank : 2000",
      "  Weapon : Short Sword",
      "  Attack Strength : 40",
      "  Armour : Leather Vest",
      "  Defensive Strength : 30",
      "  Charm : 7",
      "  Gems : 4",
      "",
      "Bobby Sue was laid 2 time(s).",
      "",
      "Press Any Key",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ScreenRowOf(run.waits[4], int(i) + 1), expected[i]) << i;
  }
  // Neither player.0 nor the lock marker player.daX may stay behind once the search is over.
  EXPECT_FALSE(scratch.exists("player.0"));
  EXPECT_FALSE(scratch.exists("player.daX"));
}

TEST_F(GhostTest, StatsShowEveryOptionalLine) {
  // The long listing pauses at <More> before its last two lines.
  const AreaRun run = PlayArea(GhostStats, {"Y", "BIG\r", "Y", " ", " "});
  ASSERT_TRUE(run.returned);
  EXPECT_NE(run.waits[3].find("<More>"), std::string::npos);
  const std::string said = run.said();
  // Starts at the heading, so that text from the earlier questions cannot satisfy the checks
  // below.
  const std::string stats = said.substr(said.find("'s Stats..."));
  // Several texts run over more than one line to prove that nothing is printed between them. The
  // last two lines are a separate entry, because the <More> pause comes before them.
  for (const char* line :
       {"\r\n  Experience : -12\r\n", "\r\n  Gold In Hand : 31\r\n",
        "\r\n  Armour : Shining Plate Arm\r\n", "\r\n  The Mystical Skills: 4 Uses Today: (-2)\r\n",
        "\r\n\r\n  They are currently interested in The Mystical skills.\r\n"
        "Big Bob was laid 2 time(s).\r\nHas a horse.\r\nKids: 2\r\n"
        "Has killed the Ash Wyvern 3 times.\r\n",
        "Big Bob is sleeping at the Inn.\r\nBig Bob is dead.\r\n"}) {
    EXPECT_NE(stats.find(line), std::string::npos) << line;
  }
  // SetUp gives Bob the mystical skill only, so the lines for the other two skills must be
  // missing.
  EXPECT_EQ(stats.find("Death Knight Skills"), std::string::npos);
  EXPECT_EQ(stats.find("Thieving Skills"), std::string::npos);
}

// Forest fights are taken only when a player has been accepted. An empty search text matches
// nobody rather than everybody. The expected waits equal the keys: "o" finds two players, so
// price, text, two questions and the last pause make 5.
TEST_F(GhostTest, SearchesThatCostNothing) {
  const struct {
    const char* what;
    std::vector<std::string> keys;
    std::size_t waits;
  } cases[] = {
      {"price refused", {"n"}, 1},
      {"every match refused", {"Y", "o\r", "N", "N", " "}, 5},
      {"empty search text", {"Y", "\r", " "}, 3},
      {"no match", {"Y", "zed\r", " "}, 3},
  };
  for (const auto& c : cases) {
    SetUp();
    const AreaRun run = PlayArea(GhostStats, c.keys);
    ASSERT_TRUE(run.returned) << c.what;
    EXPECT_EQ(run.waits.size(), c.waits) << c.what;
    EXPECT_EQ(+playerRecord.forestFights, 10) << c.what;
    EXPECT_FALSE(scratch.exists("player.0")) << c.what;
    // Refusing the price returns at once. The other ways out stop at a final pause so that the
    // message can be read.
    if (c.waits > 1) {
      EXPECT_NE(run.waits.back().find("Press Any Key"), std::string::npos);
    }
  }
}

TEST_F(GhostTest, SpaceMatchesNamesWithASpace) {
  // The space is searched for as typed and not trimmed away, otherwise this would act like the
  // empty text and match nobody.
  const AreaRun run = PlayArea(GhostStats, {"Y", " \r", "N", "N", " "});
  ASSERT_TRUE(run.returned);
  EXPECT_NE(run.waits[2].find("Do you mean Big Bob?"), std::string::npos);
  EXPECT_NE(run.waits[3].find("Do you mean Bobby Sue?"), std::string::npos);
  EXPECT_EQ(run.all().find("Do you mean Tester?"), std::string::npos);
}

TEST_F(GhostTest, NameLengthBeyondTheFieldReadsAsTheWholeField) {
  PlayerRecord odd = SampleRecord("", 4);
  std::memset(odd.name + 1, 'Z', kNameCapacity);
  // Same length rule as for the caller's own name, here for a record read from PLAYER.DAT: 255 is
  // limited to the 30 characters of the field, both in the search and in the heading.
  odd.name[0] = 255;
  records.push_back(odd);
  WritePlayers(records);
  const AreaRun run = PlayArea(GhostStats, {"Y", "zzz\r", "Y", " "});
  ASSERT_TRUE(run.returned);
  EXPECT_NE(run.said().find("Do you mean " + std::string(30, 'Z') + "? (Y/N): "),
            std::string::npos);
  EXPECT_NE(run.said().find("  " + std::string(30, 'Z') + "'s Stats..."), std::string::npos);
  EXPECT_EQ(+playerRecord.forestFights, 8);
}

TEST_F(GhostTest, PriceShowsTwoDigitsOfTheForestFights) {
  playerRecord.forestFights = 123;
  const AreaRun run = PlayArea(GhostStats, {"N"});
  // The number is cut after two characters, so 123 is shown as 12.
  EXPECT_NE(run.waits[0].find("Do you give up 2 of your 12 forest fights"), std::string::npos);
}

TEST_F(GhostTest, IncompleteLastRecordEndsTheProgram) {
  // The 100 bytes are only part of a record. The exit code is also 100, but that is the code for
  // the failed read and has nothing to do with the number of bytes.
  WritePlayers(records, 100);
  const AreaRun run = PlayArea(GhostStats, {"Y", "bob\r"});
  EXPECT_FALSE(run.returned);
  EXPECT_EQ(run.exitCode, 100);
  // The program ended before any payment, so the forest fights are untouched.
  EXPECT_EQ(+playerRecord.forestFights, 10);
}

TEST_F(GhostTest, MarkerLeftBehindIsRemovedAfter450ms) {
  scratch.write("player.daX", "");
  const std::string path = dir() + "player.dat";
  const int64_t before = ClockMonotonicMs();
  AcquireFileLock(path);
  // An exact value can be expected because the fixture does not run on the real clock. After 450
  // ms a marker counts as left behind by a node that is gone, and it is taken over.
  EXPECT_EQ(ClockMonotonicMs() - before, 450);
  EXPECT_TRUE(scratch.exists("player.daX"));  // now this node's marker
  ReleaseFileLock(path);
  EXPECT_FALSE(scratch.exists("player.daX"));
  const int64_t free = ClockMonotonicMs();
  AcquireFileLock(path);
  // With no marker in the way the lock is taken at once, without a first pause.
  EXPECT_EQ(ClockMonotonicMs() - free, 0);
  ReleaseFileLock(path);
}

TEST_F(GhostTest, MarkerHeldByAnotherNodeIsWaitedFor) {
  const std::string path = dir() + "player.dat";
  // Taken before the fork, so the marker is there before the other node can ask for it.
  AcquireFileLock(path);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = ForkGuardedChild();
  if (child == 0) {
    // The other node waits for this node's marker to go, then takes its own.
    char c;
    // Blocks until the parent sends its byte, so the measured wait begins close to the parent's
    // 100 ms sleep.
    if (read(ready[0], &c, 1) != 1) _exit(2);
    // The parent sleeps in real time, which the fixture's own clock would not show.
    UseRealClock();
    const int64_t start = ClockMonotonicMs();
    AcquireFileLock(path);
    const int64_t waited = ClockMonotonicMs() - start;
    // The lower bound of 90 shows that the child really waited for the marker. The upper one of
    // 400 is below 450, so it got the lock by the release and not by removing a marker it took for
    // abandoned. _exit skips the test framework and the fixture's clean-up, which belong to the
    // parent.
    _exit(scratch.exists("player.daX") && waited >= 90 && waited < 400 ? 0 : 1);
  }
  ASSERT_EQ(write(ready[1], "x", 1), 1);
  usleep(100000);
  ReleaseFileLock(path);
  int status = 0;
  ASSERT_EQ(WaitGuardedChild(child, &status), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The child ended without releasing, so the marker found here is the child's.
  EXPECT_TRUE(scratch.exists("player.daX"));
  close(ready[0]);
  close(ready[1]);
}

TEST(UpperCaseCopyTest, OnlyLettersAToZChange) {
  // The characters next to the letter ranges are the ones at risk: the backtick and { around a to
  // z, @ and [ around A to Z. Bytes above 127 must stay as they are too.
  const struct {
    std::string in, out;
  } cases[] = {
      {"Big Bob", "BIG BOB"}, {"`2abc z", "`2ABC Z"}, {"\x84\xe3{}@[", "\x84\xe3{}@["}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(UpperCaseCopy(c.in), c.out);
}

// --- Many nodes --------------------------------------------------------------------------

// Several processes add headstones at once, starting without a grave.dat: with fewer
// lines than the limit, every line must be in the file afterwards.
TEST_F(GraveyardTest, NodesWritingAtOnceLoseNoLine) {
  // Five nodes with two lines each make ten, one below the limit of eleven, so no line may be
  // pushed out and a missing one was lost.
  constexpr int kNodes = 5;
  constexpr int kEach = 2;
  for (int round = 0; round < 10; ++round) {
    std::remove(scratch.file("grave.dat").c_str());
    // The pipe is a starting gate. Nothing is ever written to it: each child blocks in read until
    // the last write end is closed, and then they all start together.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int node = 0; node < kNodes; ++node) {
      const pid_t pid = ForkGuardedChild();
      if (pid == 0) {
        // A child inherits the write end as well. If it kept it open, the pipe would never reach
        // its end and the children would wait for ever.
        close(go[1]);
        char c;
        if (read(go[0], &c, 1) != 0) _exit(3);  // released when the pipe closes
        for (int k = 0; k < kEach; ++k) {
          const std::string epitaph = "node " + std::to_string(node) + " #" + std::to_string(k);
          const AreaRun run = PlayArea(WriteOnNewFile, {epitaph + "\r"});
          if (!run.returned) _exit(1);
        }
        _exit(0);
      }
      children.push_back(pid);
    }
    close(go[0]);
    // Closes the last write end and so releases the children.
    close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(WaitGuardedChild(pid, &status), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> expected;
    for (int node = 0; node < kNodes; ++node) {
      for (int k = 0; k < kEach; ++k) {
        expected.insert(Stone("Tester", "node " + std::to_string(node) + " #" + std::to_string(k)));
      }
    }
    std::istringstream file(scratch.read("grave.dat"));
    std::set<std::string> found;
    std::vector<std::string> order;
    for (std::string line; std::getline(file, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      found.insert(line);
      order.push_back(line);
    }
    ASSERT_EQ(found, expected) << "round " << round;
    // The set comparison finds lost and damaged lines but hides duplicates, which the number of
    // lines brings out.
    ASSERT_EQ(order.size(), expected.size());
    // Each node's own lines stay in the order it wrote them.
    for (int node = 0; node < kNodes; ++node) {
      const auto first = std::find(order.begin(), order.end(),
                                   Stone("Tester", "node " + std::to_string(node) + " #0"));
      const auto second = std::find(order.begin(), order.end(),
                                    Stone("Tester", "node " + std::to_string(node) + " #1"));
      // Both lines are known to be present by now, so comparing the iterators compares their
      // places in the file.
      EXPECT_LT(first, second);
    }
  }
}

// Past the limit: twelve lines added to a full file by several nodes at once leave a file
// of eleven distinct new lines; every old line has been pushed out.
TEST_F(GraveyardTest, NodesWritingPastTheLimitKeepTheNewestEleven) {
  scratch.write("grave.dat", Lines(Numbered(11, "old ")));
  // Four nodes with three lines each add twelve, one more than the file holds, so the eleven old
  // lines go and one of the new ones with them.
  constexpr int kNodes = 4;
  constexpr int kEach = 3;
  std::vector<pid_t> children;
  for (int node = 0; node < kNodes; ++node) {
    const pid_t pid = ForkGuardedChild();
    if (pid == 0) {
      for (int k = 0; k < kEach; ++k) {
        const AreaRun run = PlayArea(WriteOnExistingFile,
                                     {"n" + std::to_string(node) + "." + std::to_string(k) + "\r"});
        if (!run.returned) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(WaitGuardedChild(pid, &status), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream file(scratch.read("grave.dat"));
  std::vector<std::string> lines;
  // The CR stays on each line here, which does not matter for counting, comparing or looking for
  // "old ".
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 11u);
  std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), 11u);
  for (const std::string& line : lines) EXPECT_EQ(line.find("old "), std::string::npos) << line;
}

}  // namespace
