/*
 * Feeds scripted keys to the module from the idle hook, one step per call.
 */
#include "platform/host/program.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"

namespace {
std::vector<std::string> steps;
std::size_t next = 0;

void FeedNextStep() {
  // A step waits until the keys before it are consumed.
  if (KeyboardPending() > 0) return;
  // An idle wait after the last step ends the program.
  if (next >= steps.size()) ProgramExit(-1);
  for (char c : steps[next]) KeyboardPush(uint8_t(c));
  ++next;
}
}  // namespace

void ScriptKeys(const std::vector<std::string>& script) {
  steps = script;
  next = 0;
  TestBoard();  // the idle hook is set on the test binary's board
  SetIdleHook(FeedNextStep);
}

std::size_t ScriptStepsTaken() {
  return next;
}
