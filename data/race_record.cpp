#include "data/race_record.h"

#include <string>

#include "data/drop_file.h"
#include "door/door.h"
#include "platform/host/dos_files.h"
#include "platform/host/program.h"

RaceRecord raceRecord;

namespace {

constexpr char kRaceFileName[] = "plyrace.dat";
constexpr int64_t kRaceRecordSize = 4;

// Bookkeeping of the load, for the save.
bool fileMissing = false;
bool recordFound = false;
int64_t recordPosition = 0;

std::string RaceFilePath() {
  return doorState.moduleDir + kRaceFileName;
}

[[noreturn]] void RaceFileFail(DosFile& file, int error) {
  DosClose(file);
  ProgramFail(error);
}

void CheckClose(DosFile& file) {
  int error = DosClose(file);
  if (error != 0) ProgramFail(error);
}

RaceRecord Decode(const uint8_t bytes[kRaceRecordSize]) {
  RaceRecord r;
  r.napsTaken = bytes[0];
  r.graveSearches = bytes[1];
  r.recordNumber = uint16_t(bytes[2] | (bytes[3] << 8));
  return r;
}

void Encode(const RaceRecord& r, uint8_t bytes[kRaceRecordSize]) {
  bytes[0] = r.napsTaken;
  bytes[1] = r.graveSearches;
  bytes[2] = uint8_t(r.recordNumber & 0xFF);
  bytes[3] = uint8_t(r.recordNumber >> 8);
}

RaceRecord FreshRecord() {
  RaceRecord r;
  r.recordNumber = dropInfo.recordNumber;
  return r;
}

// Writes the record at its place: the found record in place, a new one after the whole
// records the file holds at this moment. The exclusive lock covers finding the end and
// the write, so two nodes appending at once never land on the same record.
void WriteRecordLocked(DosFile& file) {
  int error = DosLockRange(file, 0, 0, true);  // length 0: the whole file, however long
  if (error != 0) RaceFileFail(file, error);
  if (!recordFound) {
    int64_t size = 0;
    error = DosFileSize(file, size);
    if (error != 0) RaceFileFail(file, error);
    recordPosition = size / kRaceRecordSize;
  }
  uint8_t bytes[kRaceRecordSize];
  Encode(raceRecord, bytes);
  error = DosWriteAt(file, recordPosition * kRaceRecordSize, bytes, kRaceRecordSize);
  if (error != 0) RaceFileFail(file, error);
  DosUnlockRange(file, 0, 0);
}

}  // namespace

void LoadRaceRecord() {
  DosFile file;
  if (DosOpen(RaceFilePath(), DosOpenMode::ReadWrite, file) != 0) {
    fileMissing = true;
    recordFound = false;
    raceRecord = FreshRecord();
    return;
  }
  fileMissing = false;
  recordFound = false;
  int error = DosLockRange(file, 0, 0, false);
  if (error != 0) RaceFileFail(file, error);
  int64_t size = 0;
  error = DosFileSize(file, size);
  if (error != 0) RaceFileFail(file, error);
  // Record by record from the start; an incomplete record at the end is a read error.
  for (int64_t index = 0; index * kRaceRecordSize < size && !recordFound; ++index) {
    uint8_t bytes[kRaceRecordSize];
    error = DosReadAt(file, index * kRaceRecordSize, bytes, kRaceRecordSize);
    if (error != 0) RaceFileFail(file, error);
    RaceRecord r = Decode(bytes);
    if (r.recordNumber == dropInfo.recordNumber) {
      raceRecord = r;
      recordFound = true;
      recordPosition = index;
    }
  }
  DosUnlockRange(file, 0, 0);
  CheckClose(file);
  if (!recordFound) raceRecord = FreshRecord();
}

void SaveRaceRecord() {
  DosFile file;
  std::string path = RaceFilePath();
  if (fileMissing) {
    // The file appears holding the record, or not at all; when another node made it since
    // the load, the record is appended to that node's file instead.
    uint8_t bytes[kRaceRecordSize];
    Encode(raceRecord, bytes);
    int error =
        DosCreateHolding(path, std::string(reinterpret_cast<char*>(bytes), kRaceRecordSize));
    if (error == 0) return;
    if (error != kDosFileExists) ProgramFail(error);
    recordFound = false;
  }
  int error = DosOpen(path, DosOpenMode::ReadWrite, file);
  if (error != 0) ProgramFail(error);
  WriteRecordLocked(file);
  CheckClose(file);
}

void RaceRecordReset() {
  raceRecord = RaceRecord{};
  fileMissing = false;
  recordFound = false;
  recordPosition = 0;
}
