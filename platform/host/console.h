#pragma once

#include <termios.h>

#include <cstdint>
#include <string>

#include "platform/host/console_input.h"
#include "platform/host/console_render.h"

// The local console: when the module has a terminal of its own, the text screen its source
// hands over is drawn on it (CP437 as UTF-8, 16 colours, only changed cells, at a bounded
// rate) and its keys are read as PC keys (F1..F10 as extended keys). Without a terminal it
// is headless.

using ConsoleScreenSource = void (*)(ConsoleScreen& screen);

// The console's state, kept in the host record (platform/host/host.h).
struct ConsoleState {
  bool active = false;          // the terminal is ours
  bool forcedHeadless = false;  // ConsoleSetHeadless: never take the terminal
  bool handlersInstalled = false;
  bool lost = false;  // the terminal went away while it was ours
  int64_t lostAtMs = 0;
  int outFd = 1;        // standard output, or a non-blocking descriptor of its own for the terminal
  std::string pending;  // output the terminal has not taken yet
  struct termios saved = {};
  ConsoleScreenSource source = nullptr;
  ConsoleScreen screen;  // the copy of the screen to show
  ConsoleShadow shadow;
  int columns = kConsoleColumns, rows = kConsoleRows;
  uint32_t drawnChanges = 0;
  bool frameDue = false;        // the next frame draws whatever the count says
  int64_t lastFrameMs = -1000;  // long before: the first frame is due at once
  ConsoleInputDecoder decoder;
};
// The console of the host in use (platform/host/host.cpp).
ConsoleState& HostConsole();

// Takes the terminal when standard input and output are a terminal and no wire uses
// them; puts it in raw mode and installs the restore on every way out (exit, signals).
void ConsoleStart(bool stdioTakenByWire);

// Where the screen to show comes from: fill brings the console's copy up to date (the
// changed rows' cells, their bits in dirtyRows, the change count, the cursor; every row
// while whole is false). The board sets it; without one the console shows a blank screen.
void ConsoleSetScreenSource(ConsoleScreenSource fill);

// Draws what changed; unless force, not more often than the refresh rate allows.
void ConsoleRender(bool force);

// Draws the screen at once when it holds characters the terminal does not show yet; true
// then (false when headless or when everything is in view).
bool ConsoleDrawUnseenText();

// Reads what the terminal has typed (non-blocking) and appends the PC keys it makes to
// keys (an extended key as 0 and its scan code).
void ConsolePollInput(std::string& keys);

// The terminal's input descriptor for the idle wait, or -1 when headless.
int ConsoleInputFd();
// The descriptor that output still waiting for the terminal goes to, for the idle wait to
// watch for room; -1 when nothing waits. A terminal that stops reading never blocks the
// module: what it cannot take waits here, and a frame is drawn once it has gone.
int ConsolePendingOutputFd();
// What the idle wait's poll found on the input descriptor: a hang-up or an error means
// the terminal has gone away, and the console is dropped (headless from then on).
void ConsoleNotePoll(short revents);

// True once the terminal the module had went away (end of file, I/O error, hang-up).
bool ConsoleLost();
// Looks whether the terminal has gone away now; true when it went away within the last
// second (the SIGHUP a terminal's hang-up sends belongs to it).
bool ConsoleJustWentAway();

// Gives the terminal back as it was found (what still waits for it gets a short while to
// leave). Safe to call more than once.
void ConsoleRestore();

// Rings the terminal's bell (the speaker's audible part); nothing when headless.
void ConsoleBell();

bool ConsoleIsHeadless();
void ConsoleSetHeadless();
