#pragma once

// The local console: when the module has a terminal of its own, video memory is drawn on
// it (CP437 as UTF-8, 16 colours, only changed cells, at a bounded rate) and its keys
// feed the keyboard buffer (F1..F10 as extended keys). Without a terminal it is headless.

// Takes the terminal when standard input and output are a terminal and no wire uses
// them; puts it in raw mode and installs the restore on every way out (exit, signals).
void ConsoleStart(bool stdioTakenByWire);

// Draws what changed; unless force, not more often than the refresh rate allows.
void ConsoleRender(bool force);

// Draws the screen at once when it holds characters the terminal does not show yet; true
// then (false when headless or when everything is in view).
bool ConsoleDrawUnseenText();

// Reads what the terminal has typed into the keyboard buffer (non-blocking).
void ConsolePollInput();

// The terminal's input descriptor for the idle wait, or -1 when headless.
int ConsoleInputFd();

// Gives the terminal back as it was found. Safe to call more than once.
void ConsoleRestore();

// Rings the terminal's bell (the speaker's audible part); nothing when headless.
void ConsoleBell();

bool ConsoleIsHeadless();
void ConsoleSetHeadless();
