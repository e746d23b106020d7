#include "platform/host/host.h"

namespace {

// The host the program runs on.
Host* current = nullptr;

}  // namespace

Host::~Host() {
  if (current != this) return;
  ConsoleRestore();  // the terminal goes back as it was found
  current = nullptr;
}

Host* HostUse(Host* host) {
  Host* const previous = current;
  current = host;
  return previous;
}

Host& HostCurrent() {
  return *current;
}

bool HostInUse() {
  return current != nullptr;
}

ClockState& HostClock() {
  return current->clock;
}

ConsoleState& HostConsole() {
  return current->console;
}

ProgramState& HostProgram() {
  return current->program;
}

WireSet& HostWires() {
  return current->wires;
}
