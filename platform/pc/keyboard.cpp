/*
 * Queues key bytes first in, first out.
 */
#include "platform/pc/keyboard.h"

uint8_t KeyboardTake(Keyboard& keyboard) {
  // An extended key's first byte is also 0; KeyboardPending beforehand tells the two apart.
  if (keyboard.buffer.empty()) return 0;
  const uint8_t key = keyboard.buffer.front();
  keyboard.buffer.pop_front();
  return key;
}

void KeyboardPush(Keyboard& keyboard, uint8_t key) {
  keyboard.buffer.push_back(key);
}

void KeyboardPushExtended(Keyboard& keyboard, uint8_t scanCode) {
  keyboard.buffer.push_back(0);
  keyboard.buffer.push_back(scanCode);
}

// Counts bytes, not keys: one extended key adds 2.
int KeyboardPending(const Keyboard& keyboard) {
  return int(keyboard.buffer.size());
}
