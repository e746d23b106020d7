/*
 * Turns a program exit into an exception that ExitCodeOf can catch.
 */
#include "platform/host/program.h"
#include "tests/support/harness.h"

namespace {
[[noreturn]] void ThrowProgramEnded(int code) {
  throw ProgramEnded{code};
}
}  // namespace

void InstallExitTrap() {
  SetExitTrap(ThrowProgramEnded);
}
