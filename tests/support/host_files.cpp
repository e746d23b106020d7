/*
 * Builds the host and module files of a visit as byte strings, and runs the module on them with a
 * scripted keyboard. LocalVisit writes its files on construction; a test may then change players,
 * call WritePlayers and Run. ScriptKeysKeepingScreens goes before Run, and its idle hook stores
 * text and attributes at each wait for later checks. That script and its captures are shared by
 * the whole test binary, so one script is active at a time.
 */
#include "tests/support/host_files.h"

#include <unistd.h>

#include <cstring>

#include "platform/host/program.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/machine_rig.h"

PlayerRecord MakePlayer(int index, const std::string& name, int16_t level, int32_t gold,
                        bool horse) {
  PlayerRecord r;
  auto* bytes = reinterpret_cast<uint8_t*>(&r);
  // The sum wraps to a byte: record 0 starts 1, 14, 27 and record 1 starts 72, 85, 98. A write to
  // the wrong record or offset therefore shows up in a comparison.
  for (std::size_t i = 0; i < sizeof(r); ++i) bytes[i] = uint8_t(i * 13 + index * 71 + 1);
  SetRecordText(r.name, kNameCapacity, name);
  r.level = level;
  r.gold = gold;
  r.hasHorse = horse ? 1 : 0;
  r.dead = 0;
  r.sleepsAtInn = 0;
  r.clearOnAbortFlag = 0;
  r.hitPoints = 50;
  r.hitMax = 50;
  r.forestFights = 10;
  return r;
}

std::string PlayerFileBytes(const std::vector<PlayerRecord>& records) {
  std::string bytes;
  for (const PlayerRecord& r : records) bytes.append(reinterpret_cast<const char*>(&r), sizeof(r));
  return bytes;
}

// A record that is not wholly inside the file comes back zeroed.
PlayerRecord RecordInFile(const std::string& fileBytes, int index) {
  PlayerRecord r{};
  std::size_t at = std::size_t(index) * sizeof(r);
  if (at + sizeof(r) <= fileBytes.size()) std::memcpy(&r, fileBytes.data() + at, sizeof(r));
  return r;
}

// Four bytes per record, with the number's low byte first: 258 is stored as 2, 1.
std::string RaceFileBytes(const std::vector<RaceRecord>& records) {
  std::string bytes;
  for (const RaceRecord& r : records) {
    bytes += char(r.napsTaken);
    bytes += char(r.graveSearches);
    bytes += char(r.recordNumber & 0xFF);
    bytes += char(r.recordNumber >> 8);
  }
  return bytes;
}

std::string DosText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Both "a\r\nb\r\n" and "a\r\nb" give two lines; empty text gives none.
std::vector<std::string> DosLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The name lines match record 1 of LocalVisit, so the two must change together.
std::vector<std::string> LocalDropLines(int recordNumber, int minutes) {
  return {std::to_string(recordNumber),
          "3",
          "RIP NO",
          "FAIRY YES",
          std::to_string(minutes),
          "pass",
          "Wendel",
          "Crow",
          "0",
          "0",
          "77",
          "INTERNAL",
          "host status",
          "CLEAN MODE ON"};
}

WorkingDir::WorkingDir(const std::string& path) {
  char here[4096];
  previous_ = getcwd(here, sizeof(here)) ? here : "/";
  // An empty previous_ marks a failed change, and the destructor then stays where it is.
  if (chdir(path.c_str()) != 0) previous_.clear();
}

// LocalVisit declares cwd after work, so this runs first and the process has left the directory
// before it is removed.
WorkingDir::~WorkingDir() {
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) {
  }
}

LocalVisit::LocalVisit() {
  players = {MakePlayer(0, "Ada Stirrup", 3, 500, true),
             MakePlayer(1, "Wendel Crow", 4, 1200, false),
             MakePlayer(2, "Pell Marsh", 9, 90000, true)};
  WritePlayers();
  host.write("INFO.1", DosText(LocalDropLines(1)));
  host.write("lognow.txt", DosText({"host log"}));
  module.write("kragrace.cfg", "8\r\n1\r\n0\r\nE\r\n");
  module.write("kragrace.ans", "\x1b[1;33mDUST MILE TITLE\x1b[0m\r\n");
}

// Writes the players as they are now; edits to the vector reach the module only through this call.
void LocalVisit::WritePlayers() const {
  host.write("PLAYER.DAT", PlayerFileBytes(players));
}

int LocalVisit::Run() const {
  return RunModule(module.path(), {"1", host.path() + "/"});
}

namespace {
std::vector<std::string> steps;
std::size_t next = 0;
std::vector<std::string> screens;
std::vector<std::vector<uint8_t>> attributes;

void FeedNextStepKeepingScreen() {
  if (KeyboardPending() > 0) return;
  // Text and attributes are stored together, before the script can run out, so one wait number
  // indexes both lists.
  screens.push_back(ScreenText());
  std::vector<uint8_t>& cells = attributes.emplace_back();
  for (int y = 1; y <= kScreenRows; ++y) {
    for (int x = 1; x <= kScreenColumns; ++x) cells.push_back(ScreenAttr(x, y));
  }
  if (next >= steps.size()) ProgramExit(-1);
  for (char c : steps[next]) KeyboardPush(uint8_t(c));
  ++next;
}
}  // namespace

void ScriptKeysKeepingScreens(const std::vector<std::string>& script) {
  steps = script;
  next = 0;
  screens.clear();
  attributes.clear();
  TestBoard();  // the idle hook is set on the test binary's board
  SetIdleHook(FeedNextStepKeepingScreen);
}

// The reference stays valid, but the next ScriptKeysKeepingScreens empties the list behind it.
const std::vector<std::string>& ScreensAtWaits() {
  return screens;
}

// Cells lie row by row from (1, 1) at index 0, so (3, 2) is at kScreenColumns + 2. A wait that
// never happened gives 0; x and y must be on the screen.
uint8_t AttrAtWait(std::size_t wait, int x, int y) {
  if (wait >= attributes.size()) return 0;
  return attributes[wait][std::size_t((y - 1) * kScreenColumns + (x - 1))];
}
