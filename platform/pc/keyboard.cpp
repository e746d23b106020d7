#include "platform/pc/keyboard.h"

#include <deque>

#include "platform/pc/machine.h"
#include "platform/pc/video.h"

namespace {

// A program that asks this many times in a row without a key and without drawing
// anything is waiting for the sysop or the caller; the machine may then idle-wait.
constexpr int kIdlePolls = 200;

struct KeyboardState {
  std::deque<uint8_t> buffer;
  int emptyPolls = 0;
  uint32_t changesAtFirstPoll = 0;
};

KeyboardState keyboard;

}  // namespace

bool KeyPressed() {
  MachinePump();  // the console's keys and the devices catch up first
  if (!keyboard.buffer.empty()) {
    keyboard.emptyPolls = 0;
    return true;
  }
  if (keyboard.emptyPolls == 0) keyboard.changesAtFirstPoll = VideoChangeCount();
  if (++keyboard.emptyPolls < kIdlePolls) return false;
  keyboard.emptyPolls = 0;
  if (VideoChangeCount() != keyboard.changesAtFirstPoll) return false;  // busy drawing
  IdleWait();
  MachinePump();
  return !keyboard.buffer.empty();
}

uint8_t ReadKey() {
  if (keyboard.buffer.empty()) return 0;
  uint8_t key = keyboard.buffer.front();
  keyboard.buffer.pop_front();
  return key;
}

void KeyboardPush(uint8_t key) {
  keyboard.buffer.push_back(key);
}

void KeyboardPushExtended(uint8_t scanCode) {
  keyboard.buffer.push_back(0);
  keyboard.buffer.push_back(scanCode);
}

void KeyboardClear() {
  keyboard = KeyboardState{};
}

int KeyboardPending() {
  return int(keyboard.buffer.size());
}
