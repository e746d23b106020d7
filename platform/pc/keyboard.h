#pragma once
#include <cstdint>
#include <deque>

// The PC keyboard buffer. Ordinary keys are one byte; an extended key (F1..F10 and the
// like) arrives as 0 followed by its scan code, as the BIOS delivers it.

struct Keyboard {
  std::deque<uint8_t> buffer;
};

// Takes the next byte; 0 when nothing is waiting.
uint8_t KeyboardTake(Keyboard& keyboard);

// Feeding the buffer: the console's input, or a test's script.
void KeyboardPush(Keyboard& keyboard, uint8_t key);
void KeyboardPushExtended(Keyboard& keyboard, uint8_t scanCode);
int KeyboardPending(const Keyboard& keyboard);

// --- On the board the program runs on ----------------------------------------------------
// True when a key (or the second byte of an extended key) is waiting. A program that keeps
// asking without anything else happening is idle; the machine then idle-waits, as the
// multitaskers of the PC did for keyboard polling loops.
bool KeyPressed();
// Takes the next byte; 0 when nothing is waiting (callers ask KeyPressed first).
uint8_t ReadKey();
void KeyboardPush(uint8_t key);
void KeyboardPushExtended(uint8_t scanCode);
void KeyboardClear();
int KeyboardPending();
