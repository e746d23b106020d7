#pragma once
#include "platform/host/clock.h"
#include "platform/host/console.h"
#include "platform/host/program.h"
#include "platform/host/wire.h"

// The host side of the process as one record: the clock's sources, the local console, the
// program's parameters and exit handlers, and the open wires. The program makes one at its
// start (main/entry.cpp); a test binary, a tool or a fuzzer makes its own. The host
// functions work on the host in use, as the DOS program's view works on the board in use.
// The signal flags and pipe are not here: a signal handler can reach only file-scope
// objects (platform/host/signals.cpp).
struct Host {
  Host() = default;
  ~Host();  // gives back the terminal when in use, and is no longer in use
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  ClockState clock;
  ConsoleState console;
  ProgramState program;
  WireSet wires;
};

// The host the functions work on; returns the one in use until now (nullptr for none).
Host* HostUse(Host* host);
Host& HostCurrent();
// True while a host is in use (an exit handler the C library runs after main may find none).
bool HostInUse();
