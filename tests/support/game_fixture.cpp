/*
 * Runs one game area against a scripted caller and collects what it showed and sent. PlayArea
 * stores the script in file-level state and sets FeedAreaKey as the idle hook, so keys arrive
 * whenever the area idles with its input drained. A normal return and a ProgramEnded exception
 * both come back through ExitCodeOf, after which the run is completed from the screen and the fake
 * line. The draw helpers repeat the generator's arithmetic so that tests can choose or predict
 * random results.
 */
#include "tests/support/game_fixture.h"

#include <cctype>
#include <cstring>
#include <filesystem>

#include "common/random.h"
#include "data/config.h"
#include "data/drop_file.h"
#include "data/race_record.h"
#include "door/door.h"
#include "main/main.h"
#include "platform/host/clock.h"
#include "platform/host/program.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "race/race.h"
#include "tests/support/door_fakes.h"
#include "tests/support/machine_rig.h"
#include "transport/port.h"

namespace {

std::vector<std::string> areaKeys;
std::vector<ClockAt> areaClocks;
std::size_t nextKey = 0;
AreaRun* currentRun = nullptr;

void FeedAreaKey() {
  if (!fakeLine.incoming.empty()) return;
  currentRun->waits.push_back(ScreenText());
  // The screen is saved before this check, so a run that uses up its keys has one more wait than
  // it had key steps.
  if (nextKey >= areaKeys.size()) ProgramExit(-1);
  for (const ClockAt& c : areaClocks) {
    if (c.wait == nextKey) UseVirtualClock(c.msOfDay);
  }
  for (char c : areaKeys[nextKey]) fakeLine.incoming.push_back(uint8_t(c));
  ++nextKey;
}

// The fake line answers the line status at once; a real UART's status read lets the machine
// run, so a wait that only polls the status (DoorPressAnyKey) idles here like it would there.
uint8_t (*fakeLineStatus)(ComPort*) = nullptr;
uint8_t IdlingLineStatus(ComPort* port) {
  // Idling comes before the status is asked, so a key fed by the hook already shows in this
  // answer.
  if (fakeLine.incoming.empty()) IdleWait(1);
  return fakeLineStatus(port);
}

}  // namespace

std::string AreaRun::all() const {
  std::string text;
  for (const std::string& w : waits) text += w + "\n";
  return text + screen;
}

// For "\x1b[1;33mHi" the index jumps to the 1, stops at the m, and the loop's own step passes it,
// leaving "Hi". A sequence cut off at the end of the data is dropped.
std::string AreaRun::said() const {
  std::string text;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const char c = sent[i];
    if (c == '\x1b' && i + 1 < sent.size() && sent[i + 1] == '[') {
      i += 2;
      while (i < sent.size() && !std::isalpha(static_cast<unsigned char>(sent[i]))) ++i;
    } else if (c != '\f') {
      text += c;
    }
  }
  return text;
}

AreaRun PlayArea(void (*area)(), const std::vector<std::string>& keys,
                 const std::vector<ClockAt>& clocks) {
  AreaRun run;
  areaKeys = keys;
  areaClocks = clocks;
  nextKey = 0;
  currentRun = &run;
  TestBoard();  // the idle hook is set on the test binary's board
  SetIdleHook(FeedAreaKey);
  const int ended = ExitCodeOf(area);
  run.returned = ended == kProgramWentOn;
  if (!run.returned) run.exitCode = ended;
  SetIdleHook(nullptr);
  currentRun = nullptr;
  run.screen = ScreenText();
  run.sent = fakeLine.sent;
  fakeLine.sent.clear();
  return run;
}

// The product wraps at 32 bits, then its scaled high half gives 0 to n-1. From state 1 with n 100,
// the state becomes 134775814 and the draw is 3.
uint16_t NextDraw(uint32_t& state, uint16_t n) {
  state = state * 134775813u + 1u;
  return uint16_t((uint64_t(state) * n) >> 32);
}

// Brute force over every nonzero start; the loop ends when the counter wraps to 0, which also
// serves as the failure result. An empty list fits at once and gives 1, while a value not below
// its n costs the whole search.
uint32_t StateGiving(const std::vector<Draw>& draws) {
  for (uint32_t start = 1; start != 0; ++start) {
    uint32_t state = start;
    bool fits = true;
    for (const Draw& d : draws) {
      if (NextDraw(state, d.n) != d.value) {
        fits = false;
        break;
      }
    }
    if (fits) return start;
  }
  ADD_FAILURE() << "no generator state gives these draws";
  return 0;
}

std::vector<uint16_t> DrawsFrom(uint32_t state, const std::vector<uint16_t>& ns) {
  std::vector<uint16_t> values;
  for (uint16_t n : ns) values.push_back(NextDraw(state, n));
  return values;
}

PlayerRecord SampleRecord(const std::string& name, int16_t level) {
  PlayerRecord r;
  std::memset(&r, 0, sizeof r);
  SetRecordText(r.name, kNameCapacity, name);
  SetRecordText(r.armour, kArmourCapacity, "Leather Vest");
  SetRecordText(r.weapon, kWeaponCapacity, "Short Sword");
  r.level = level;
  r.hitPoints = 50;
  r.hitMax = 60;
  r.forestFights = 10;
  r.playerFights = 3;
  r.gold = 1000;
  r.bank = 2000;
  r.defensiveStrength = 30;
  r.attackStrength = 40;
  r.charm = 7;
  r.gems = 4;
  r.experience = 500;
  r.laid = 2;
  return r;
}

std::string ScreenRowOf(const std::string& screen, int y) {
  std::size_t start = 0;
  for (int row = 1; row < y; ++row) {
    start = screen.find('\n', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  // On the last row find gives npos, and substr cuts the oversized count at the end of the text.
  return screen.substr(start, screen.find('\n', start) - start);
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The text must not be empty, because the
// search advances by its length.
int CountOf(const std::string& haystack, const std::string& text) {
  int n = 0;
  for (std::size_t at = haystack.find(text); at != std::string::npos;
       at = haystack.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

void GameTest::SetUp() {
  // Tables of cases call SetUp again for each row: every row starts with an empty directory.
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    std::filesystem::remove_all(entry.path());
  }
  StartDoorForTest(true);
  // Must follow StartDoorForTest, which puts the fake's own routine back in the slot. Otherwise a
  // repeated SetUp would save IdlingLineStatus as its own target and recurse without end.
  fakeLineStatus = portDriver.portLineStatus;
  portDriver.portLineStatus = IdlingLineStatus;
  horseCount = 10;
  doorState.moduleDir = dir();
  doorState.hostDir = dir();
  doorState.playerFilePath = dir() + "PLAYER.DAT";
  dropInfo.recordNumber = 0;
  raceRecord = RaceRecord{};
  moduleConfig = ModuleConfig{};
  playerRecord = SampleRecord("Tester", 1);
  SetRandomState(0);
}

// PlayArea removes its hook itself, except when something other than ProgramEnded is thrown
// through it.
void GameTest::TearDown() {
  SetIdleHook(nullptr);
}
