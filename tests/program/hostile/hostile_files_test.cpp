#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/text.h"
#include "data/player_record.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/hostile_rig.h"

// Whole local visits through files that other programs (or a careless sysop) wrote badly:
// each ends the way its Part says, and nothing is written that should not be.

namespace {

struct Played {
  int code = 0;
  std::vector<std::string> screens;  // at each wait
  std::string all() const {
    std::string joined;
    for (const std::string& s : screens) joined += s + "\n";
    return joined;
  }
};

Played Play(const LocalVisit& visit, const std::vector<std::string>& keys) {
  std::vector<HostileStep> steps;
  for (const std::string& k : keys) steps.push_back({k, nullptr});
  ScriptKeysPastPrompts(steps);
  Played played;
  played.code = visit.Run();
  played.screens = HostileScreens();
  return played;
}

std::string Noise(std::size_t n, unsigned state) {
  std::mt19937 generator(state);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = char(generator());
  return bytes;
}

// Noise as a screen file: every byte value but the end-of-file byte (which would end the
// display at once) up to the one that ends it, and more noise after that.
std::string ScreenNoise(std::size_t n, unsigned state) {
  std::string bytes = Noise(n, state);
  for (char& c : bytes) {
    if (c == '\x1a') c = ' ';
  }
  return bytes + '\x1a' + Noise(4096, state + 100);
}

// A text field filled to its capacity with text, its length byte then set to 255.
void FillField(uint8_t* field, std::size_t capacity, const std::string& text) {
  SetRecordText(field, capacity, text);
  field[0] = 255;
}

const std::vector<std::string> kToTown = {" ", "T"};
const std::string kMainMenu = "So, Where Do You Want To Go Today?";

TEST(HostileFiles, TruncatedPlayerFileEndsWithAReadErrorAndIsNotWritten) {
  struct Case {
    const char* name;
    std::size_t keep;  // bytes of the three-record file that are left
    int code;
  };
  const Case cases[] = {
      {"the caller's record cut in the middle", kPlayerRecordSize + 118, 100},
      {"an empty file", 0, 100},
      {"a later record cut (the caller's is whole)", 3 * kPlayerRecordSize - 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalVisit visit;
    const std::string bytes = visit.host.read("PLAYER.DAT").substr(0, c.keep);
    visit.host.write("PLAYER.DAT", bytes);
    const Played played = Play(visit, kToTown);
    EXPECT_EQ(played.code, c.code);
    EXPECT_EQ(visit.host.read("PLAYER.DAT"), bytes) << "PLAYER.DAT changed";
    EXPECT_TRUE(visit.work.exists("INFO.1")) << "the drop file is written back all the same";
  }
}

TEST(HostileFiles, LengthBytesOf255ReadAsTheWholeField) {
  LocalVisit visit;
  const std::string callerName = "Wendel Crow of the Long Hollow";  // 30 characters
  FillField(visit.players[1].name, kNameCapacity, callerName);
  FillField(visit.players[2].name, kNameCapacity, "Pell Marsh of the Dusty Plains");
  FillField(visit.players[2].armour, kArmourCapacity, "Plate of the Long Road");
  visit.WritePlayers();

  // A headstone with the caller's name, then the ghost shows the other player.
  const Played played = Play(visit, {" ", "G", "W", "Still here\r", "W", "I am a ghost.\r", "Y",
                                     "pell\r", "Y", " ", "R", "T"});
  ASSERT_EQ(played.code, 0) << played.all();
  const std::string stone =
      LeftOf(callerName + "`2's tombstone reads, \"`0Still here`2\"", 80) + "\r\n";
  EXPECT_EQ(visit.module.read("grave.dat"), stone);
  EXPECT_NE(played.all().find("  Pell Marsh of the Dusty Plains's Stats..."), std::string::npos);
  EXPECT_NE(played.all().find("  Armour : Plate of the Long\n"), std::string::npos);
  EXPECT_EQ(played.all().find("Long Road"), std::string::npos);
  // The host's bytes are written back as they were, length bytes and all.
  const PlayerRecord saved = RecordInFile(visit.host.read("PLAYER.DAT"), 1);
  EXPECT_EQ(saved.name[0], 255);
  EXPECT_EQ(std::memcmp(saved.name, visit.players[1].name, sizeof saved.name), 0);
}

TEST(HostileFiles, TornModuleFileIsReadUpToTheCallersRecord) {
  const RaceRecord a{1, 0, 900}, b{0, 1, 901}, caller{1, 1, 1};
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  const Case cases[] = {
      {"the caller's record before the torn tail", RaceFileBytes({a, caller, b}) + "\x07\x07", 0},
      {"no record of the caller before the torn tail", RaceFileBytes({a, b}) + "\x07\x07\x07", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalVisit visit;
    visit.module.write("plyrace.dat", c.bytes);
    const std::string players = visit.host.read("PLAYER.DAT");
    const Played played = Play(visit, kToTown);
    EXPECT_EQ(played.code, c.code);
    // Only the caller's own record is written (with the counters it had), the tail stays.
    EXPECT_EQ(visit.module.read("plyrace.dat"), c.bytes);
    EXPECT_EQ(visit.host.read("PLAYER.DAT"), players);
  }
}

TEST(HostileFiles, ConfigurationOfGarbageIsAnInvalidNumberOrReadAsFarAsItGoes) {
  constexpr std::size_t kTenMegabytes = 10 * 1024 * 1024;
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  std::string noise = Noise(4096, 7);
  noise[0] = '\x9F';  // not a digit, not a blank: the first word is no number
  const Case cases[] = {
      {"binary noise", noise, 106},
      {"ten megabytes of one word", std::string(kTenMegabytes, '7'), 106},
      {"four good lines, then ten megabytes of noise",
       "8\r\n1\r\n0\r\nE\r\n" + Noise(kTenMegabytes, 8), 0},
      {"ten megabytes of blanks", std::string(kTenMegabytes, ' '), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalVisit visit;
    visit.module.write("kragrace.cfg", c.bytes);
    const std::string players = visit.host.read("PLAYER.DAT");
    const Played played = Play(visit, kToTown);
    EXPECT_EQ(played.code, c.code);
    EXPECT_EQ(played.all().find(kMainMenu) != std::string::npos, c.code == 0)
        << "the caller plays only with a configuration that could be read";
    EXPECT_EQ(visit.host.read("PLAYER.DAT"), players);
  }
}

TEST(HostileFiles, HugeHeadstoneFilesAreListedAndCutToTheRules) {
  std::vector<std::string> tenThousand;
  for (int i = 1; i <= 10000; ++i) tenThousand.push_back("stone " + std::to_string(i));
  const std::string longLine = Noise(1, 1) + std::string(1024 * 1024, 'L');
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> after;
    std::size_t minPrompts;  // pages of the listing
  };
  const std::vector<std::string> firstEleven(tenThousand.begin(), tenThousand.begin() + 11);
  const std::string stone = "Wendel Crow`2's tombstone reads, \"`0Another`2\"";
  const Case cases[] = {
      {"ten thousand lines (the new line is not added)", DosText(tenThousand), firstEleven, 400},
      {"a line of a megabyte",
       DosText({"first", longLine, "third"}),
       {"first", longLine.substr(0, 80), "third", stone},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalVisit visit;
    visit.module.write("grave.dat", c.before);
    const Played played = Play(visit, {" ", "G", "W", "Another\r", "R", "T"});
    EXPECT_EQ(played.code, 0);
    EXPECT_GE(PromptsAnswered(), c.minPrompts);
    EXPECT_EQ(DosLines(visit.module.read("grave.dat")), c.after);
  }
}

TEST(HostileFiles, ScreenFilesOfNoiseAreShownAndTheVisitGoesOn) {
  LocalVisit visit;
  visit.module.write("kragrace.ans", ScreenNoise(64 * 1024, 11));
  visit.module.write("grave.ans", ScreenNoise(16 * 1024, 12));
  visit.module.write("grave.dat", DosText({"an old stone"}));
  // Noise can hide any prompt written after it, so until a menu shows, every wait is
  // answered: a space for page prompts and the key prompt, a tomb number (and No to the
  // charity question) during the search.
  const std::string graveMenu = "So, What are you going to do?";
  const std::vector<HostileStep> steps = {{"G", nullptr, kMainMenu, " "},
                                          {"S", nullptr, graveMenu, " "},
                                          {"R", nullptr, graveMenu, "3\rN"},
                                          {"T", nullptr, kMainMenu, " "}};
  ScriptKeysPastPrompts(steps);
  EXPECT_EQ(visit.Run(), 0);
  EXPECT_GT(PromptsAnswered(), 10u) << "the noise is shown page by page";
  EXPECT_EQ(HostileStepsTaken(), steps.size());
}

}  // namespace
