/*
 * Runs one visit from start to end: machine and transport, then the door, then configuration and
 * records, then play, with the records saved before the door shuts down. The steps pass their
 * results on through shared state such as doorState and configMissing, so their order matters. A
 * separate reset puts the layers' state back so that the sequence can run again in one process.
 */
#include "main/main.h"

#include "common/random.h"
#include "data/config.h"
#include "data/drop_file.h"
#include "data/player_record.h"
#include "data/race_record.h"
#include "door/door.h"
#include "door/local_pace.h"
#include "graveyard/graveyard.h"
#include "platform/host/console.h"
#include "platform/host/program.h"
#include "platform/pc/com_wiring.h"
#include "platform/pc/machine.h"
#include "race/race.h"
#include "transport/port.h"
#include "transport/uart_driver.h"

namespace {

constexpr int16_t kHorseCount = 10;

// The door layer sits below the data layer, so it is handed the host files' operations.
void HandOverHostFiles() {
  // The loaded flag goes over as a pointer, so the door layer reads its current value, not the one
  // at hand-over.
  doorState.hostFiles = {
      .selectTextMode = SelectTextMode,
      .readDropFile = ReadDropFile,
      .writeDropFile = WriteDropFile,
      .savePlayerRecord = SavePlayerRecord,
      .savePlayerRecordOnAbort = SavePlayerRecordOnAbort,
      .playerRecordLoaded = &playerRecordLoaded,
  };
}

}  // namespace

int KragRaceMain(int argc, char** argv) {
  ProgramSetArgs(argc, argv);
  const bool consoleWaitsForTheLine = MachineStartup();
  LocalPaceReadSetting();
  if (!consoleWaitsForTheLine) ConsoleStart(false);
  TransportStartup();

  horseCount = kHorseCount;
  doorState.moduleTitle = kModuleTitle;
  moduleConfig = ModuleConfig{};
  doorState.moduleVersion = kModuleVersion;
  // Runs after the door layer's exit handler, so it logs the code a failed shutdown ends with.
  RegisterExitHandler(WriteVisitLog);
  HandOverHostFiles();
  DoorInit();
  ReadModuleConfig();
  // Without a configuration this function loads no records, so it must not save any either.
  if (!configMissing) {
    LoadPlayerRecord();
    LoadRaceRecord();
    ShowCredits();
    MainMenu();
    SaveRaceRecord();
    SavePlayerRecord();
  } else {
    doorState.visitEnding = VisitEnding::NoConfiguration;
  }
  DoorShutdown();
  ProgramExit(0);
}

void ModuleStateReset() {
  ProgramReset();
  DoorReset();
  // Follows DoorReset, so the table is filled whatever that reset does to doorState.
  HandOverHostFiles();
  PlayerRecordReset();
  RaceRecordReset();
  ModuleConfigReset();
  DropInfoReset();
  RaceReset();
  GraveyardReset();
  UartResetAddressTable();
  SetRandomState(0);
}
