#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "data/player_record.h"
#include "data/race_record.h"
#include "tests/support/harness.h"

// Host and module files for the tests of the data files and the main program.

// A player record whose every byte is set: the host's own bytes hold a pattern that differs
// per index, the fields the module uses hold the values given (a living caller, no flags).
PlayerRecord MakePlayer(int index, const std::string& name, int16_t level, int32_t gold,
                        bool horse);
std::string PlayerFileBytes(const std::vector<PlayerRecord>& records);
PlayerRecord RecordInFile(const std::string& fileBytes, int index);

std::string RaceFileBytes(const std::vector<RaceRecord>& records);

// Lines joined with CR LF after each, and split back (a last line without CR LF counts).
std::string DosText(const std::vector<std::string>& lines);
std::vector<std::string> DosLines(const std::string& text);

// The 14 drop file lines of a caller at the console (COM port 0).
std::vector<std::string> LocalDropLines(int recordNumber, int minutes = 60);

// The working directory for the length of a test (the drop file is written there).
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& path);
  ~WorkingDir();
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  std::string previous_;
};

// A local visit ready to run: a module directory with kragrace.cfg and a small
// kragrace.ans, a host directory with PLAYER.DAT (three players, the caller is record 1),
// INFO.1 and lognow.txt, and a separate working directory for the rewritten drop file.
struct LocalVisit {
  ScratchDir module;
  ScratchDir host;
  ScratchDir work;
  WorkingDir cwd{work.path()};
  std::vector<PlayerRecord> players;

  LocalVisit();
  void WritePlayers() const;
  // kragrace 1 <host>/ with the module's executable in the module directory.
  int Run() const;
};

// Like ScriptKeys, and keeps a copy of the local screen as it stood at each wait for a key
// (one more copy when the script has run out).
void ScriptKeysKeepingScreens(const std::vector<std::string>& steps);
const std::vector<std::string>& ScreensAtWaits();
// The attribute of cell (x, y) as it stood at wait number `wait` (0-based).
uint8_t AttrAtWait(std::size_t wait, int x, int y);
