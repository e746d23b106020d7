/*
 * Calls MachineInstallSignals first, then looks through KRAGRACE_COM1 to KRAGRACE_COM8, stopping
 * at the first non-empty setting.
 */
#include <cstdlib>
#include <string>

#include "platform/machine.h"

bool MachineStartup() {
  MachineInstallSignals();
  for (int n = 1; n <= 8; ++n) {
    const char* setting = std::getenv(("KRAGRACE_COM" + std::to_string(n)).c_str());
    if (setting != nullptr && *setting != '\0') return false;
  }
  return false;
}
