#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/player_record.h"
#include "race/race.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/program_run.h"
#include "tests/support/remote_rig.h"

namespace {

// The winning lanes as the result lines name them.
std::vector<int> AnnouncedWinners(const std::string& race) {
  const std::string single = "The One and Only Winner is Horse in Lane #";
  std::vector<int> winners;
  if (const std::size_t at = race.find(single); at != std::string::npos) {
    winners.push_back(std::atoi(race.c_str() + at + single.size()));
    return winners;
  }
  const std::string each = "    Horse #";
  for (std::size_t at = race.find(each); at != std::string::npos; at = race.find(each, at + 1)) {
    winners.push_back(std::atoi(race.c_str() + at + each.size()));
  }
  return winners;
}

// A whole visit on COM1 with the drop file's driver ("INTERNAL" for the UART, or "FOSSIL"):
// buy a horse, nap, race, nap again, write a headstone, back to town. Afterwards the host
// record holds exactly the changes the screens announced.
void PlayScriptedVisit(const std::string& driver) {
  ScratchDir module;
  ScratchDir host;
  const std::string program = module.file("kragrace");
  ASSERT_TRUE(CopyFile(KragraceBinary(), program, 0755));
  for (const char* asset : {"kragrace.ans", "grave.ans"}) {
    ASSERT_TRUE(CopyFile(BinaryDir() + "/" + asset, module.file(asset), 0644));
  }
  module.write("kragrace.cfg", DosText({"8", "1", "0", "E"}));

  PlayerRecord caller = MakePlayer(1, "Dusty Rider", 1, 6000, false);
  caller.hitPoints = 30;
  caller.hitMax = 50;
  caller.strangeFlag = 0;
  caller.deathKnightSkill = caller.mysticalSkill = caller.thievingSkill = 0;
  const PlayerRecord other = MakePlayer(0, "Other One", 3, 100, true);
  host.write("PLAYER.DAT", PlayerFileBytes({other, caller}));
  std::vector<std::string> drop = LocalDropLines(1);
  drop[8] = "1";
  drop[9] = "38400";
  drop[11] = driver;
  host.write("INFO.1", DosText(drop));
  host.write("lognow.txt", DosText({"log"}));

  // The caller's line is a pseudo-terminal in raw mode on COM1 (stdio): the module's
  // standard input and output and its session's terminal. The test reads what the caller
  // receives and types the caller's keys on the terminal's other end.
  TerminalProgram run(
      {program, "1", host.path() + "/"},
      {.workDir = host.path(), .environment = {"KRAGRACE_COM1=stdio,nopace"}, .raw = true});
  ASSERT_TRUE(run.started());
  CallerLine line(dup(run.terminal()));
  const std::string mainMenu = "So, Where Do You Want To Go Today? ";
  const std::string stablesMenu = "So, What do you want to do today? ";
  const std::string anyKey = "Press any key to continue.";
  ASSERT_TRUE(line.Expect(anyKey)) << line.received();
  line.Type(" ");
  ASSERT_TRUE(line.Expect(mainMenu)) << line.received();

  // Buy the horse: the price of level 1.
  PlayerRecord expected = caller;
  line.Type("s");
  ASSERT_TRUE(line.Expect(stablesMenu));
  line.Type("b");
  ASSERT_TRUE(line.Expect("but it will cost you 5000"));
  ASSERT_TRUE(line.Expect("Do you agree the Tall Man's terms? (Y/N): "));
  line.Type("y");
  ASSERT_TRUE(line.Expect("You are the proud owner of a horse"));
  expected.gold -= 5000;
  expected.hasHorse = 1;
  ASSERT_TRUE(line.Expect(anyKey));
  line.Type(" ");

  // The run's first nap: the generator still stands where every run starts.
  ASSERT_TRUE(line.Expect(stablesMenu));
  line.Type("n");
  ASSERT_TRUE(line.Expect("You lay down and go to sleep."));
  ASSERT_TRUE(line.Expect(anyKey));
  line.Type(" ");
  ASSERT_TRUE(line.Expect("Tall Man snips his fingers, and then you feel strange."));
  expected.strangeFlag = 5;
  ASSERT_TRUE(line.Expect(anyKey));
  line.Type(" ");
  ASSERT_TRUE(line.Expect(stablesMenu));
  line.Type("d");

  // One race of 100 gold on lane 1, settled by the announced winners.
  ASSERT_TRUE(line.Expect(mainMenu));
  line.Type("d");
  ASSERT_TRUE(line.Expect("You have $1000, How Much Do You Wish To Bet (min=$1, $0=Quits): "))
      << line.received();
  line.Type("100\r");
  ASSERT_TRUE(line.Expect("Place Your Horse In Which Lane? (1-8): "));
  line.Type("1\r");
  ASSERT_TRUE(line.Expect("GO!!!!!!!!!!!!!!!"));
  std::string race;
  ASSERT_TRUE(line.Expect(", How Much Do You Wish To Bet", &race)) << line.received();
  const std::vector<int> winners = AnnouncedWinners(race);
  ASSERT_FALSE(winners.empty()) << race;
  if (winners[0] == 1) {
    expected.gold += 100 + int32_t(winners.size() - 1) * int32_t(TieBonus(100));
  } else if (std::find(winners.begin(), winners.end(), 1) != winners.end()) {
    expected.gold += 100;
  } else {
    expected.gold -= 100;
  }
  EXPECT_NE(race.find("You have $" + std::to_string(expected.gold)), std::string::npos) << race;
  line.Type("0\r");

  // The second nap: chance decides the path; follow it and take what it announces.
  ASSERT_TRUE(line.Expect(mainMenu));
  line.Type("s");
  ASSERT_TRUE(line.Expect(stablesMenu));
  line.Type("n");
  const int path = line.Expect({"\"Well What's Your Answer?\"", anyKey});
  ASSERT_GE(path, 0) << line.received();
  if (path == 0) {
    line.Type("s");
    ASSERT_TRUE(line.Expect("\"That is the way out. NOW GO!\""));
    ASSERT_TRUE(line.Expect("Press Any Key..."));
    line.Type(" ");
  } else {
    line.Type(" ");
    std::string night;
    ASSERT_TRUE(line.Expect(anyKey, &night));
    if (night.find("Tall Man snips his fingers") != std::string::npos) {
      expected.strangeFlag = 0;
    } else if (night.find("You sleep all night with any problems") != std::string::npos) {
      expected.hitPoints = expected.hitMax;
    } else if (night.find("You don't sleep all night") != std::string::npos) {
      expected.hitPoints = -1;  // a loss of 0 to 19 the screen does not name
    }
    line.Type(" ");
  }
  ASSERT_TRUE(line.Expect(stablesMenu));
  line.Type("d");

  // The first headstone, then back to town.
  ASSERT_TRUE(line.Expect(mainMenu));
  line.Type("g");
  ASSERT_TRUE(line.Expect("Noboy else has been brave enough to write on there headstone."));
  ASSERT_TRUE(line.Expect("So, What are you going to do?"));
  line.Type("w");
  ASSERT_TRUE(line.Expect("So What Do You Want On Your Headstone?"));
  line.Type("Dust to dust\r");
  ASSERT_TRUE(line.Expect("Saving..."));
  ASSERT_TRUE(line.Expect("Dusty Rider"));
  ASSERT_TRUE(line.Expect("'s tombstone reads, \""));
  ASSERT_TRUE(line.Expect("So, What are you going to do?"));
  line.Type("r");
  ASSERT_TRUE(line.Expect(mainMenu));
  line.Type("t");
  EXPECT_EQ(run.Wait(20000), 0) << line.received() << run.output();

  const std::string players = host.read("PLAYER.DAT");
  ASSERT_EQ(players.size(), 2 * sizeof(PlayerRecord));
  PlayerRecord saved = RecordInFile(players, 1);
  if (expected.hitPoints == -1) {
    EXPECT_GE(+saved.hitPoints, caller.hitPoints - 19);
    EXPECT_LE(+saved.hitPoints, +caller.hitPoints);
    expected.hitPoints = saved.hitPoints;
  }
  EXPECT_EQ(+saved.gold, +expected.gold);
  EXPECT_EQ(+saved.hasHorse, 1);
  EXPECT_EQ(+saved.strangeFlag, +expected.strangeFlag);
  EXPECT_EQ(+saved.hitPoints, +expected.hitPoints);
  EXPECT_EQ(PlayerFileBytes({other, expected}), players) << "no other byte changed";
  EXPECT_EQ(module.read("plyrace.dat"), RaceFileBytes({{2, 0, 1}}));
  EXPECT_EQ(module.read("grave.dat"),
            DosText({"Dusty Rider`2's tombstone reads, \"`0Dust to dust`2\""}));
}

TEST(VisitEndToEnd, ScriptedVisitChangesTheRecordAsAnnounced) {
  if (access(KragraceBinary().c_str(), X_OK) != 0) GTEST_SKIP() << "kragrace is not built";
  for (const char* driver : {"INTERNAL", "FOSSIL"}) {
    SCOPED_TRACE(driver);
    PlayScriptedVisit(driver);
  }
}

}  // namespace
