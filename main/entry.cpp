#include <memory>

#include "main/main.h"
#include "platform/host/host.h"
#include "platform/pc/machine.h"

int main(int argc, char** argv) {
  if (AnswerProgramInfo(argc, argv)) return 0;
  // The host side and the PC the module runs on, for the whole run (the program ends
  // through ProgramExit).
  const std::unique_ptr<Host> host = std::make_unique<Host>();
  HostUse(host.get());
  const std::unique_ptr<Machine> board = std::make_unique<Machine>();
  MachineUse(board.get());
  return KragRaceMain(argc, argv);
}
