#include <string>

#include "common/file_exists.h"
#include "common/text.h"
#include "data/player_record.h"
#include "door/door.h"
#include "graveyard/graveyard.h"
#include "platform/host/clock.h"
#include "platform/host/dos_files.h"
#include "platform/host/program.h"
#include "platform/pc/machine.h"

namespace {

constexpr uint8_t kYes = 5;

// The private copy of the player file while it exists. A visit that ends while the copy is
// open (the line drops, the time runs out, the sysop sends the caller back) must not leave
// a copy of every player's record behind, so an exit handler removes it.
std::string openCopyPath;

void RemoveOpenCopy() {
  if (openCopyPath.empty()) return;
  DosDelete(openCopyPath);
  openCopyPath.clear();
}

void Check(int dosError) {
  if (dosError != 0) ProgramFail(dosError);
}

std::string MarkerPath(const std::string& path) {
  std::string marker = path;
  if (!marker.empty()) marker.back() = 'X';
  return marker;
}

std::string N(int64_t value) {
  return IntToStr(value);
}

// Copies the host's player file record by record; an incomplete last record fails its read.
void CopyPlayerFile(const std::string& from, const std::string& to) {
  DosFile source;
  DosFile copy;
  Check(DosOpen(from, DosOpenMode::Read, source));
  int64_t size = 0;
  Check(DosFileSize(source, size));
  // Every player's record: readable by no one who may not read the player file itself.
  Check(DosCreatePrivate(to, source, copy));
  PlayerRecord record;
  for (int64_t offset = 0; offset < size; offset += int64_t(kPlayerRecordSize)) {
    Check(DosReadAt(source, offset, &record, kPlayerRecordSize));
    Check(DosWriteAt(copy, offset, &record, kPlayerRecordSize));
  }
  Check(DosClose(source));
  Check(DosClose(copy));
}

void SkillLine(const char* title, int8_t skill, int8_t uses) {
  if (skill > 0) {
    DoorWriteLine(std::string("  `2") + title + N(skill) + " `2Uses Today: (`0" + N(uses) + "`2)");
  }
}

void ShowStats(const PlayerRecord& r) {
  const std::string name = PlayerName(r);
  DoorClearScreen();
  DoorWriteLine("`2The `1Ghost `2says, `0\"I just took two (2) forest fights off of your hands.\"");
  DoorWriteLine("  `%" + name + "`2's Stats...");
  DoorWriteLine("`0-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-=-");
  DoorWriteLine("  `2Experience : `0" + N(r.experience));
  DoorWriteLine("  `2Level : `0" + N(r.level));
  DoorWriteLine("  `2HitPoints :(`0 " + N(r.hitPoints) + " `2of `0" + N(r.hitMax) + " `2)");
  DoorWriteLine("  `2Forest Fights : `0" + N(r.forestFights));
  DoorWriteLine("  `2Player Fights Left : `0" + N(r.playerFights));
  DoorWriteLine("  `2Gold In Hand : `0" + N(r.gold));
  DoorWriteLine("  `2Gold In Bank : `0" + N(r.bank));
  DoorWriteLine("  `2Weapon : `0" + PlayerWeapon(r));
  DoorWriteLine("  `2Attack Strength : `0" + N(r.attackStrength));
  DoorWriteLine("  `2Armour : `0" + LeftOf(PlayerArmour(r), 17));
  DoorWriteLine("  `2Defensive Strength : `0" + N(r.defensiveStrength));
  DoorWriteLine("  `2Charm : `0" + N(r.charm));
  DoorWriteLine("  `2Gems : `0" + N(r.gems));
  SkillLine("Death Knight Skills: `0", r.deathKnightSkill, r.deathKnightUses);
  SkillLine("The Mystical Skills: `0", r.mysticalSkill, r.mysticalUses);
  SkillLine("The Thieving Skills: `0", r.thievingSkill, r.thievingUses);
  DoorWriteLine("");
  static constexpr const char* kInterests[] = {nullptr, "Death Knight", "The Thieving",
                                               "The Mystical"};
  if (r.skillInterest >= 1 && r.skillInterest <= 3) {
    DoorWriteLine(std::string("  `0They are currently interested in `%") +
                  kInterests[r.skillInterest] + " `0skills.");
  }
  DoorWriteLine("`2" + name + " was laid " + N(r.laid) + " time(s).");
  if (r.hasHorse == 1) DoorWriteLine("Has a horse.");
  if (r.kids > 0) DoorWriteLine("Kids: " + N(r.kids));
  if (r.wyvernKills > 0)
    DoorWriteLine("Has killed the `4Ash Wyvern `2" + N(r.wyvernKills) + " times.");
  if (r.sleepsAtInn == kYes) DoorWriteLine(name + " is sleeping at the Inn.");
  if (r.dead == kYes) DoorWriteLine(name + " is dead.");
}

// Offers each record whose name holds the search text, in file order, until one is taken.
void SearchCopy(DosFile& copy, const std::string& searchText) {
  int64_t size = 0;
  Check(DosFileSize(copy, size));
  PlayerRecord r;
  for (int64_t offset = 0; offset + int64_t(kPlayerRecordSize) <= size;
       offset += int64_t(kPlayerRecordSize)) {
    Check(DosReadAt(copy, offset, &r, kPlayerRecordSize));
    const std::string name = LeftOf(UpperCaseCopy(PlayerName(r)), kGhostSearchLength);
    if (searchText.empty() || name.find(searchText) == std::string::npos) continue;
    DoorWriteLine("Do you mean " + PlayerName(r) + "? (Y/N): ");
    if (UpCaseChar(char(DoorReadKey())) != 'Y') continue;
    playerRecord.forestFights = int16_t(playerRecord.forestFights - 2);
    ShowStats(r);
    DelayMs(kGhostShowMs);
    DoorWriteLine("");
    return;
  }
}

}  // namespace

std::string UpperCaseCopy(const std::string& text) {
  std::string copy = text;
  for (char& c : copy) c = UpCaseChar(c);
  return copy;
}

void AcquireFileLock(const std::string& path) {
  const std::string marker = MarkerPath(path);
  // The marker is created atomically; while another node holds it, wait in 50 ms steps and
  // after 450 ms take it for one left behind and remove it, once.
  for (int waits = 0;;) {
    if (DosCreateNew(marker) != kDosFileExists) return;  // created, or failed: go ahead
    DelayMs(kMarkerWaitMs);
    if (++waits == kMarkerStaleWaits) DosDelete(marker);
  }
}

void ReleaseFileLock(const std::string& path) {
  // A marker that is gone already is no failure: a node that waited 450 ms for it took it
  // for one left behind and removed it.
  const int error = DosDelete(MarkerPath(path));
  if (error != kDosFileNotFound) Check(error);
}

void GhostStats() {
  DoorClearScreen();
  DoorWriteLine("`1`2`2You see a ghost rise from another headstone. The `1ghost `2says ");
  DoorWriteLine("`0\"Nice try, but I'm the ghost. You shouldn't pretend to be");
  DoorWriteLine("something you are not. Since I'm here I will let look at another");
  DoorWriteLine("player's stats, but for a price. Give up two (2) forest fights, and");
  DoorWriteLine("I'll do some magic and let look at their stats.\"`2");
  DoorWriteLine("");
  DoorWriteLine("`0Do you give up 2 of your " + LeftOf(N(playerRecord.forestFights), 2) +
                " forest fights for one player's stats? (Y/N):");
  if (UpCaseChar(char(DoorReadKey())) != 'Y') return;
  DoorWriteLine("");
  DoorWrite("Who?");
  std::string searchText;
  DoorReadLine(searchText, kGhostSearchLength);

  const std::string playerFile = doorState.hostDir + "player.dat";
  const std::string copyPath = doorState.moduleDir + "player." + N(dropInfo.recordNumber);
  AcquireFileLock(playerFile);
  DoorClearScreen();
  openCopyPath = copyPath;
  RegisterExitHandler(RemoveOpenCopy);
  CopyPlayerFile(playerFile, copyPath);
  ReleaseFileLock(playerFile);

  DosFile copy;
  Check(DosOpen(copyPath, DosOpenMode::Read, copy));
  SearchCopy(copy, LeftOf(UpperCaseCopy(searchText), kGhostSearchLength));
  DoorWriteLine("Press Any Key");
  DoorReadKey();
  Check(DosClose(copy));
  RemoveExitHandler(RemoveOpenCopy);
  openCopyPath.clear();
  Check(DosDelete(copyPath));
}
