#pragma once
#include <cstdint>

struct ComPort;

// Draws what the caller is sent on the local text screen as an ANSI terminal would.

enum class AnsiState { Text, Escape, Bracket, Separator, Digits };

using AnsiHook = void (*)();
using AnsiReplyRoutine = void (*)(ComPort* port, uint8_t ch);

struct AnsiScreen {
  AnsiState state = AnsiState::Text;
  uint8_t held[10] = {};
  int heldCount = 0;
  int paramIndex = 1;
  // Each parameter's digits as they come: how many were kept (at most 5, the rest are
  // dropped) and their decimal value so far. A count of 0 marks a parameter omitted.
  uint8_t paramDigits[5] = {};
  uint32_t paramValue[5] = {};
  bool reverse = false, bold = false, blink = false;
  uint8_t savedColumn = 1, savedRow = 1;
  ComPort* replyPort = nullptr;
  AnsiReplyRoutine replyRoutine = nullptr;
  AnsiHook formFeedHook = nullptr;
  AnsiHook bellHook = nullptr;
};

extern AnsiScreen ansiScreen;

// Reset to the start state and install the form-feed and bell hooks and reply routine.
void AnsiInit();
void AnsiPutChar(ComPort* port, uint8_t ch);
void AnsiWriteChar(uint8_t ch);
