/*
 * Runs the whole program from start to exit and compares exit code, screens and files with what a
 * visit should leave. LocalVisit provides three folders: host with the player file and the drop
 * file, module with configuration and race records, and work for the drop file the program writes.
 * A test changes these files first, then scripts the keys, then calls Run, and only afterwards
 * reads the screens kept at each wait. Without trouble the first wait is the credits and the
 * second the main menu.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/program.h"
#include "platform/pc/video.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"

namespace {

// Splits at line feeds, so entry 0 is screen row 1. A line feed at the very end adds no further
// row.
std::vector<std::string> Rows(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

bool Shows(const std::string& screen, const std::string& text) {
  return screen.find(text) != std::string::npos;
}

// The expected menu, row by row. The ruler is two spaces and 38 pairs, 78 columns in all. The
// third entry is left empty here, and ExpectMainMenu fills it with the same ruler.
const std::vector<std::string> kMenuRows = {
    "  " +
        [] {
          std::string ruler;
          for (int i = 0; i < 38; ++i) ruler += "=-";
          return ruler;
        }(),
    std::string(29, ' ') + "Gorvald Tusk's Dust Mile",
    "",
    "",
    "",
    "  As you near Gorvald Tusk's Dust Mile you see a race track, and",
    "some stables near the race track.  You think to yourself that must be",
    "where they are keeping the horses that are going to race today.",
    "",
    "",
    " Go to the (D)ust Mile",
    " Go to the (S)tables",
    " Go to Gorvald Tusk's (G)rave Yard of Failures",
    "",
    " Go back to (T)own",
    "",
    "So, Where Do You Want To Go Today?",
};

// The main menu, exactly as drawn (rows 1 to 17, the ruler on rows 1 and 3).
void ExpectMainMenu(const std::string& screen) {
  std::vector<std::string> rows = Rows(screen);
  // Stops before the loop would read past the end of a short screen. An ASSERT leaves only this
  // helper, so the calling test carries on.
  ASSERT_GE(rows.size(), 17u);
  std::vector<std::string> expected = kMenuRows;
  expected[2] = expected[0];
  for (std::size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(rows[i], expected[i]) << "row " << i + 1;
}

TEST(MainProgramTest, CreditsMenuAndBackToTown) {
  LocalVisit visit;
  // Taken before the run, to show afterwards that the player file came back unchanged.
  const std::string playersBefore = visit.host.read("PLAYER.DAT");
  ScriptKeysKeepingScreens({" ", "T"});
  EXPECT_EQ(visit.Run(), 0);
  const std::vector<std::string>& screens = ScreensAtWaits();
  ASSERT_EQ(screens.size(), 2u);

  std::vector<std::string> credits = Rows(screens[0]);
  ASSERT_GE(credits.size(), 12u);
  // 37 spaces put the text in column 38, the column whose colour is checked on rows 2 to 4.
  const std::string aka(37, ' ');
  EXPECT_EQ(credits[0], std::string(26, ' ') + "Written By KragRace developers");
  EXPECT_EQ(credits[1], aka + "aka. The Stable Hands");
  EXPECT_EQ(credits[2], aka + "aka. The Dust Mile Crew");
  EXPECT_EQ(credits[3], aka + "aka. Gorvald Tusk");
  EXPECT_EQ(credits[4], "");
  EXPECT_EQ(credits[6], "Gorvald Tusk's Dust Mile 2.00 Alpha Build 5 Version 2.00beta");
  EXPECT_EQ(credits[9], "  Please Wait......  Shhhhhh.... I'm Thinking ....");
  EXPECT_EQ(credits[10], "DUST MILE TITLE");
  EXPECT_EQ(credits[11], "Press any key to continue.");
  // The colour codes took effect: blue, green and cyan aliases.
  EXPECT_EQ(AttrAtWait(0, 38, 2) & 0x0F, 1);
  // The low four bits of a PC text attribute are the foreground colour. The mask keeps background
  // and blinking out of the comparison.
  EXPECT_EQ(AttrAtWait(0, 38, 3) & 0x0F, 2);
  EXPECT_EQ(AttrAtWait(0, 38, 4) & 0x0F, 3);
  ExpectMainMenu(screens[1]);

  // Nothing changed in the visit: the host record goes back byte for byte, the module's
  // record is new, and the drop file is written in the working directory.
  EXPECT_EQ(visit.host.read("PLAYER.DAT"), playersBefore);
  EXPECT_EQ(visit.module.read("plyrace.dat"), RaceFileBytes({{0, 0, 1}}));
  // This INFO.1 is the program's output in the working folder. The one in the host folder is its
  // input and must still be as the host wrote it.
  std::vector<std::string> drop = DosLines(visit.work.read("INFO.1"));
  ASSERT_EQ(drop.size(), 14u);
  EXPECT_EQ(drop[1], "3");
  EXPECT_EQ(drop[4], "59");  // 60 minutes less the banner's and the credits' waits
  EXPECT_EQ(visit.host.read("INFO.1"), DosText(LocalDropLines(1)));
}

TEST(MainProgramTest, MenuKeysInEitherCaseEnterTheirAreas) {
  struct Case {
    const char* key;
    bool horse;
    int32_t gold;
    std::vector<std::string> leave;  // keys that bring the caller back to the main menu
    const char* shown;               // what the area shows at its first wait
  };
  const char* refusal = "As near the Race Track, a very Tall Man appears out of thin air.";
  // The Dust Mile needs both a horse and gold above zero, so a horse with 0 gold is refused just
  // like a caller without a horse. The stables and the graveyard let the same caller in.
  const Case cases[] = {
      {"d", false, 1200, {" "}, refusal},
      {"D", true, 0, {" "}, refusal},   // a horse but no gold
      {"d", true, -5, {" "}, refusal},  // gold is signed
      {"D", true, 1200, {"0\r"}, "How Much Do You Wish To Bet"},
      {"s", false, 1200, {"d"}, "The Stables"},
      {"S", false, 1200, {"d"}, "The Stables"},
      {"g", false, 1200, {"r"}, "Gorvald Tusk's Grave Yard"},
      {"G", false, 1200, {"r"}, "Gorvald Tusk's Grave Yard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " gold " + std::to_string(c.gold));
    LocalVisit visit;
    // players[1] is the caller's own record. The changes reach the program only through
    // WritePlayers, so they have to come before it.
    visit.players[1].hasHorse = c.horse ? 1 : 0;
    visit.players[1].gold = c.gold;
    visit.WritePlayers();
    std::vector<std::string> keys = {" ", c.key};
    keys.insert(keys.end(), c.leave.begin(), c.leave.end());
    keys.push_back("t");
    ScriptKeysKeepingScreens(keys);
    EXPECT_EQ(visit.Run(), 0);
    const std::vector<std::string>& screens = ScreensAtWaits();
    // Each key must be used by exactly one wait. An extra or a missing pause in an area would
    // change this number before any text is compared.
    ASSERT_EQ(screens.size(), keys.size());
    // Wait 0 is the credits and wait 1 the menu, so wait 2 is the first one inside the area. The
    // last screen is the menu again, just before the t.
    EXPECT_TRUE(Shows(screens[2], c.shown)) << screens[2];
    ExpectMainMenu(screens.back());
  }
}

TEST(MainProgramTest, OtherKeysAreIgnoredWithoutOutput) {
  LocalVisit visit;
  ScriptKeysKeepingScreens({" ", "R", "f", "Q", "\r", "1", "t"});
  EXPECT_EQ(visit.Run(), 0);
  const std::vector<std::string>& screens = ScreensAtWaits();
  ASSERT_EQ(screens.size(), 7u);
  ExpectMainMenu(screens[1]);
  // Each ignored key is followed by another wait. If that screen equals the first menu, the key
  // printed nothing and did not redraw.
  for (std::size_t i = 2; i < screens.size(); ++i) EXPECT_EQ(screens[i], screens[1]) << i;
}

TEST(MainProgramTest, ADeadCallerLeavesAfterTheFirstArea) {
  LocalVisit visit;
  visit.players[1].dead = 5;
  visit.WritePlayers();
  // Read after WritePlayers, so it already holds the dead caller and shows that the visit did not
  // change that either.
  const std::string playersBefore = visit.host.read("PLAYER.DAT");
  // Credits, the menu (S), the stables take any key from the dead; then the visit ends
  // without the menu being drawn again.
  ScriptKeysKeepingScreens({" ", "s", "x"});
  EXPECT_EQ(visit.Run(), 0);
  // Returning to the menu would have needed a fourth wait.
  EXPECT_EQ(ScreensAtWaits().size(), 3u);
  ExpectMainMenu(ScreensAtWaits()[1]);
  EXPECT_EQ(visit.host.read("PLAYER.DAT"), playersBefore);
  EXPECT_EQ(visit.module.read("plyrace.dat"), RaceFileBytes({{0, 0, 1}}));
}

TEST(MainProgramTest, AMissingTitleScreenIsReportedAndTheVisitGoesOn) {
  LocalVisit visit;
  std::remove(visit.module.file("kragrace.ans").c_str());
  ScriptKeysKeepingScreens({" ", "t"});
  EXPECT_EQ(visit.Run(), 0);
  // The message takes the place of the title, and the pause after it remains, so there are still
  // two waits.
  ASSERT_EQ(ScreensAtWaits().size(), 2u);
  EXPECT_TRUE(Shows(ScreensAtWaits()[0],
                    "File " + visit.module.path() + "/kragrace.ans missing - please inform sysop"))
      << ScreensAtWaits()[0];
  ExpectMainMenu(ScreensAtWaits()[1]);
}

// Bad input: each gets its reaction and loses nothing of the caller's files.
TEST(MainProgramTest, BadInputEndsTheVisitWithoutLosingAnything) {
  // spoil damages the prepared files before the run. dropWritten says whether INFO.1 appears in
  // the working folder, and alarmLogged whether lognow.txt grows.
  struct Case {
    const char* name;
    std::function<void(LocalVisit&)> spoil;
    int exitCode;
    bool dropWritten;
    bool alarmLogged;
  };
  auto noConfig = [](LocalVisit& v) { std::remove(v.module.file("kragrace.cfg").c_str()); };
  // The cases also fix the order of the start. The drop file is read and written out first, so
  // only its absence leaves none in the working folder. The configuration comes before the player
  // file: in the first case PLAYER.DAT holds a single record, yet the exit code is 0 and not the
  // 100 of a failed read.
  const Case cases[] = {
      {"no kragrace.cfg, and a player file that could not be loaded",
       [&](LocalVisit& v) {
         noConfig(v);
         v.host.write("PLAYER.DAT", v.host.read("PLAYER.DAT").substr(0, kPlayerRecordSize));
       },
       0, true, true},
      {"no kragrace.cfg and no lognow.txt",
       [&](LocalVisit& v) {
         noConfig(v);
         std::remove(v.host.file("lognow.txt").c_str());
       },
       2, true, false},
      {"kragrace.cfg with a word that is not a number",
       [](LocalVisit& v) { v.module.write("kragrace.cfg", "8x\r\n1\r\n0\r\nE\r\n"); }, 106, true,
       false},
      {"PLAYER.DAT too short for the record number",
       [](LocalVisit& v) { v.host.write("PLAYER.DAT", v.host.read("PLAYER.DAT").substr(0, 300)); },
       100, true, false},
      {"plyrace.dat with an incomplete record",
       [](LocalVisit& v) {
         v.module.write("plyrace.dat", RaceFileBytes({{1, 1, 0}}) + "\x01\x02");
       },
       100, true, false},
      {"no drop file", [](LocalVisit& v) { std::remove(v.host.file("INFO.1").c_str()); },
       kExitDropFileUnreadable, false, false},
      {"a drop file of three lines (no time left)",
       [](LocalVisit& v) {
         v.host.write("INFO.1", DosText({"1", "3", "RIP NO"}));
       },
       0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalVisit visit;
    c.spoil(visit);
    // The copies are made after the damage, so the comparison is with the damaged files: the
    // program must neither repair nor shorten them.
    const std::string players = visit.host.read("PLAYER.DAT");
    const std::string raceFile = visit.module.read("plyrace.dat");
    // Checked apart from the contents, so that a missing race file is not quietly created empty.
    const bool raceFileExisted = visit.module.exists("plyrace.dat");
    const std::string log = visit.host.read("lognow.txt");
    // No keys are scripted, because each of these visits has to end by itself.
    ScriptKeysKeepingScreens({});
    EXPECT_EQ(visit.Run(), c.exitCode);
    EXPECT_EQ(visit.host.read("PLAYER.DAT"), players);
    EXPECT_EQ(visit.module.exists("plyrace.dat"), raceFileExisted);
    EXPECT_EQ(visit.module.read("plyrace.dat"), raceFile);
    EXPECT_EQ(visit.work.exists("INFO.1"), c.dropWritten);
    if (c.dropWritten) {
      // Even the drop file of three lines is written out again with all fourteen.
      EXPECT_EQ(DosLines(visit.work.read("INFO.1")).size(), 14u);
    }
    if (c.alarmLogged) {
      // The alarm adds four lines to the host's log. In the other cases the log must stay exactly
      // the same.
      EXPECT_EQ(DosLines(visit.host.read("lognow.txt")).size(), DosLines(log).size() + 4);
    } else {
      EXPECT_EQ(visit.host.read("lognow.txt"), log);
    }
  }
}

// Every visit leaves one line in the module folder's kragrace.log: the time, the node, the
// caller as the drop file names them, and how the visit ended.
TEST(MainProgramTest, TheVisitLogTellsHowTheVisitEnded) {
  // caller is "-" when there is no drop file to take a name from. ending tells apart visits that
  // share an exit code: 0 stands for a normal return, F10, no time left and a missing
  // configuration.
  struct Case {
    const char* name;
    std::function<void(LocalVisit&)> prepare;
    std::vector<std::string> keys;
    int exitCode;
    const char* caller;
    const char* ending;
  };
  // F10 arrives as two bytes, a zero and the scan code 0x44. The length is given because a plain
  // string would end at the zero.
  const std::string f10("\0\x44", 2);
  const Case cases[] = {
      {"back to town", [](LocalVisit&) {}, {" ", "T"}, 0, "Wendel Crow", "back to town"},
      {"sysop F10 at the menu", [](LocalVisit&) {}, {" ", f10}, 0, "Wendel Crow", "sysop F10"},
      {"no time left",
       [](LocalVisit& v) { v.host.write("INFO.1", DosText(LocalDropLines(1, 0))); },
       {},
       0,
       "Wendel Crow",
       "time limit"},
      {"no kragrace.cfg",
       [](LocalVisit& v) { std::remove(v.module.file("kragrace.cfg").c_str()); },
       {},
       0,
       "Wendel Crow",
       "no kragrace.cfg"},
      {"kragrace.cfg with a word that is not a number",
       [](LocalVisit& v) { v.module.write("kragrace.cfg", "8x\r\n1\r\n0\r\nE\r\n"); },
       {},
       106,
       "Wendel Crow",
       "error 106"},
      {"no drop file",
       [](LocalVisit& v) { std::remove(v.host.file("INFO.1").c_str()); },
       {},
       kExitDropFileUnreadable,
       "-",
       "error 66"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalVisit visit;
    c.prepare(visit);
    ScriptKeys(c.keys);
    EXPECT_EQ(visit.Run(), c.exitCode);
    const std::string log = visit.module.read("kragrace.log");
    // Only the length of this sample counts, 19 characters. The real time differs from run to run
    // and is skipped, not checked.
    const std::size_t stamp = std::string("2026-01-01 12:00:00").size();
    // substr throws when its start lies beyond the end, so a missing or short log has to stop the
    // test here.
    ASSERT_GT(log.size(), stamp) << log;
    // Compares everything after the time up to the end of the file, so a second line in the log
    // would fail too.
    EXPECT_EQ(log.substr(stamp), std::string("\tnode 1\t") + c.caller + "\t" + c.ending + "\n");
  }
}

}  // namespace
