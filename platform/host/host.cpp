#include "platform/host/host.h"

namespace {

// The host the program runs on.
Host* current = nullptr;

}  // namespace

Host::~Host() {
  if (current == this) current = nullptr;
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
