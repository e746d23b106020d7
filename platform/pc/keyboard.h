#pragma once
#include <cstdint>

// The PC keyboard buffer. Ordinary keys are one byte; an extended key (F1..F10 and the
// like) arrives as 0 followed by its scan code, as the BIOS delivers it.

// True when a key (or the second byte of an extended key) is waiting. A program that
// keeps asking without anything else happening is idle; the keyboard then lets the
// machine idle-wait, as the multitaskers of the PC did for keyboard polling loops.
bool KeyPressed();

// Takes the next byte; 0 when nothing is waiting (callers ask KeyPressed first).
uint8_t ReadKey();

// Feeding the buffer: the console's input, or a test's script.
void KeyboardPush(uint8_t key);
void KeyboardPushExtended(uint8_t scanCode);
void KeyboardClear();
int KeyboardPending();
