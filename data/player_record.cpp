/*
 * Moves one fixed-size record between the player file and the global playerRecord, at the place
 * dropInfo.recordNumber gives, so the drop file has to be read first. Loading and saving each
 * open, transfer and close the file, and the first error ends in ProgramFail.
 */
#include "data/player_record.h"

#include <algorithm>
#include <cstring>

#include "data/drop_file.h"
#include "door/door.h"
#include "platform/host/dos_files.h"
#include "platform/host/program.h"

PlayerRecord playerRecord;
bool playerRecordLoaded = false;

namespace {

constexpr uint8_t kNo = 0;

// Records count from 0: number 2 starts at byte 2 * 236 = 472.
int64_t RecordOffset() {
  return int64_t(dropInfo.recordNumber) * int64_t(kPlayerRecordSize);
}

[[noreturn]] void PlayerFileFail(DosFile& file, int error) {
  DosClose(file);
  ProgramFail(error);
}

}  // namespace

std::string RecordText(const uint8_t* field, std::size_t capacity) {
  // A length byte of 200 in a 30-character field gives 30, so the read stays inside the field.
  std::size_t length = std::min<std::size_t>(field[0], capacity);
  return std::string(reinterpret_cast<const char*>(field + 1), length);
}

void SetRecordText(uint8_t* field, std::size_t capacity, const std::string& text) {
  std::size_t length = std::min(text.size(), capacity);
  field[0] = uint8_t(length);
  std::memcpy(field + 1, text.data(), length);
}

void LoadPlayerRecord() {
  DosFile file;
  int error = DosOpen(doorState.playerFilePath, DosOpenMode::ReadWrite, file);
  if (error != 0) ProgramFail(error);
  // Read into a copy so that a short read leaves nothing half loaded.
  PlayerRecord loaded{};
  error = DosReadAt(file, RecordOffset(), &loaded, kPlayerRecordSize);
  if (error != 0) PlayerFileFail(file, error);
  error = DosClose(file);
  if (error != 0) ProgramFail(error);
  playerRecord = loaded;
  playerRecordLoaded = true;
}

void SavePlayerRecord() {
  DosFile file;
  int error = DosOpen(doorState.playerFilePath, DosOpenMode::ReadWrite, file);
  if (error != 0) ProgramFail(error);
  // The host owns the file's length: a record that no longer lies inside it is not
  // written, so the file is never extended.
  int64_t size = 0;
  error = DosFileSize(file, size);
  if (error != 0) PlayerFileFail(file, error);
  // Record 2 ends at 472 + 236 = 708, so a 707-byte file is refused and a 708-byte one accepted.
  if (RecordOffset() + int64_t(kPlayerRecordSize) > size) PlayerFileFail(file, kDosWriteError);
  error = DosWriteAt(file, RecordOffset(), &playerRecord, kPlayerRecordSize);
  if (error != 0) PlayerFileFail(file, error);
  error = DosClose(file);
  if (error != 0) ProgramFail(error);
}

void SavePlayerRecordOnAbort() {
  // Without this load, the save would put a zeroed record over the host's fields.
  if (!playerRecordLoaded) LoadPlayerRecord();
  playerRecord.sleepsAtInn = kNo;
  playerRecord.clearOnAbortFlag = kNo;
  SavePlayerRecord();
}

void PlayerRecordReset() {
  playerRecord = PlayerRecord{};
  playerRecordLoaded = false;
}
