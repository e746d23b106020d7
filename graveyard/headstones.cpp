#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/file_exists.h"
#include "common/text.h"
#include "data/player_record.h"
#include "data/race_record.h"
#include "door/door.h"
#include "graveyard/graveyard.h"
#include "platform/host/dos_files.h"
#include "platform/host/program.h"

std::array<std::string, kMaxHeadstones> headstoneLines;
int16_t headstoneCount = 0;

namespace {

std::string GravePath() {
  return doorState.moduleDir + "grave.dat";
}

void Check(int dosError) {
  if (dosError != 0) ProgramFail(dosError);
}

// Takes the lock on grave.dat's companion file, creating the companion when it is missing.
// Readers share it; a node adding a headstone holds it alone from reading to rewriting.
void LockGraves(DosFile& lock, bool exclusive) {
  if (DosOpen(GraveLockPath(), DosOpenMode::ReadWrite, lock) != 0) {
    Check(DosCreate(GraveLockPath(), lock));
  }
  Check(DosLockRange(lock, 0, 1, exclusive));
}

void UnlockGraves(DosFile& lock) {
  Check(DosUnlockRange(lock, 0, 1));
  Check(DosClose(lock));
}

// Every line of grave.dat, each cut to its first 80 characters.
std::vector<std::string> ReadGraveLines() {
  std::vector<std::string> lines;
  DosFile file;
  Check(DosOpen(GravePath(), DosOpenMode::SharedRead, file));
  while (!DosEof(file)) {
    std::string line;
    Check(DosReadLine(file, line, kHeadstoneLength));
    lines.push_back(line);
  }
  Check(DosClose(file));
  return lines;
}

void MenuRule() {
  for (int i = 0; i < 39; ++i) DoorWrite("`2-`0=");
  DoorWriteLine("");
}

}  // namespace

std::string GraveLockPath() {
  return doorState.moduleDir + "grave.lck";
}

uint8_t ReadGraveyardKey(const std::string& choices) {
  for (;;) {
    const char key = UpCaseChar(char(DoorReadKey()));
    if (choices.find(key) != std::string::npos) return uint8_t(key);
  }
}

void RunGraveyard() {
  uint8_t key = 0;
  do {
    DoorClearScreen();
    DoorWrite(" ");
    MenuRule();
    DoorWriteLine(std::string(28, ' ') + "`0Gorvald Tusk's `8Grave Yard");
    MenuRule();
    DoorWriteLine("");
    if (FileExists(GravePath())) {
      ShowHeadstones(false);
      DoorWriteLine(" `0(`$W`0)`2rite on a Headstone... or");
      DoorWriteLine("");
      DoorWriteLine(" `0(`$S`0)`2earch the `8Grave Yard`2... or");
      DoorWriteLine("");
      DoorWriteLine(" `0(`$R`0)`2un back to `0Gorvald Tusk'`2s `5Dust Mile");
      DoorWriteLine("");
      DoorWriteLine("");
      DoorWrite("`2So, What are you going to do?");
      key = ReadGraveyardKey("WRS");
      if (key == 'S') {
        // One search for the life of the caller's RaceRecord.
        if (raceRecord.graveSearches > 0) {
          ForceFieldMessage();
        } else {
          SearchGraves();
          raceRecord.graveSearches = uint8_t(raceRecord.graveSearches + 1);
        }
      } else if (key == 'W') {
        WriteHeadstone(true);
      }
    } else {
      DoorWriteLine("  `2Noboy else has been brave enough to write on there headstone.");
      DoorWriteLine("");
      DoorWriteLine(" `0(`$W`0)`2rite on a Headstone... or");
      DoorWriteLine("");
      DoorWriteLine(" `0(`$R`0)`2un back to `0Gorvald Tusk'`2s`5Dust Mile");
      DoorWriteLine("");
      DoorWriteLine("");
      DoorWrite("`2So, What are you going to do?");
      key = ReadGraveyardKey("WR");
      if (key == 'W') WriteHeadstone(false);
    }
  } while (key != 'R');
}

void ShowHeadstones(bool loadMode) {
  std::vector<std::string> lines;
  if (loadMode) {
    // The node adding a headstone already holds the lock.
    lines = ReadGraveLines();
  } else {
    DosFile lock;
    LockGraves(lock, false);
    lines = ReadGraveLines();
    UnlockGraves(lock);
  }
  headstoneCount = int16_t(std::min<std::size_t>(lines.size(), INT16_MAX));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!loadMode) {
      DoorWriteLine(lines[i]);
    } else if (i < headstoneLines.size()) {
      headstoneLines[i] = lines[i];
    }
  }
}

void WriteHeadstone([[maybe_unused]] bool fileExisted) {
  DoorClearScreen();
  headstoneLines.fill("");
  DoorWriteLine("`2So What Do You Want On Your Headstone?");
  DoorSetColors(14, 2);
  for (std::size_t i = 0; i < kEpitaphLength; ++i) DoorWrite(" ");
  DoorGotoXY(1, 2);
  std::string epitaph;
  DoorReadLine(epitaph, kEpitaphLength);
  epitaph = LeftOf(epitaph, kEpitaphLength);
  const std::string line = LeftOf(
      PlayerName(playerRecord) + "`2's tombstone reads, \"`0" + epitaph + "`2\"", kHeadstoneLength);
  DoorSetColors(0, 0);
  DoorWriteLine("");
  DoorWriteLine("`2Saving...");
  if (epitaph == kGhostWords) {
    if (playerRecord.forestFights >= 2) GhostStats();
    return;
  }

  // What the menu saw may be stale by now: under the lock the file is looked for again, so
  // a file another node created in the meantime is extended, never replaced.
  DosFile lock;
  LockGraves(lock, true);
  if (FileExists(GravePath())) {
    ShowHeadstones(true);
    if (headstoneCount == kMaxHeadstones) {
      for (int i = 0; i + 1 < kMaxHeadstones; ++i) headstoneLines[i] = headstoneLines[i + 1];
      headstoneLines[kMaxHeadstones - 1] = line;
    } else if (headstoneCount < kMaxHeadstones) {
      headstoneLines[headstoneCount] = line;
    }
    // A hand-edited file of more than 11 lines keeps its first 11 and takes no new line.
  } else {
    headstoneLines[0] = line;
  }
  // The whole file in one write: a full disk leaves the old headstones, not part of them.
  std::string text;
  for (const std::string& stored : headstoneLines) {
    if (!stored.empty()) text += stored + "\r\n";
  }
  Check(DosRewrite(GravePath(), text));
  UnlockGraves(lock);
}

void ForceFieldMessage() {
  DoorWriteLine(" A magical force field keeps you from searching the grave yard");
  DoorWriteLine("again.");
  DoorPressAnyKey();
}

void GraveyardReset() {
  headstoneLines.fill("");
  headstoneCount = 0;
}
