#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "transport/port.h"

// A caller's line for door tests: a port driver whose every slot records what the door
// does, so a test sees the exact bytes a remote caller gets and types what the caller types.
struct FakeLine {
  std::string sent;              // every byte PortPutChar took
  std::deque<uint8_t> incoming;  // received bytes waiting for PortGetChar
  bool carrier = true;
  int refuseTransmits = 0;  // PortTransmitReady answers false this many times first
  bool neverReady = false;  // PortTransmitReady answers false until the output is flushed
  int transmitAsks = 0;
  uint16_t putResult = 0;      // PortResult left by PortPutChar
  uint16_t nextGetResult = 0;  // PortResult left by the next PortGetChar (then 0)
  int inputFlushes = 0, outputFlushes = 0;
  int otherCalls = 0;  // operations the door layer should not need on an open port
};

extern FakeLine fakeLine;

// Clears fakeLine and writes the fake operations into every slot of the port table.
void InstallFakeLine();
// A port record for doorState.port while the fake line is installed.
ComPort* FakeLinePort();

// A scripted visit from both sides: each step is typed, all its bytes at once, by the
// caller (remote) or the sysop (local), the next time the door waits with nothing left
// to read. When the script is used up, a further wait ends the run (code -1).
struct DoorKeyStep {
  bool remote;
  std::string bytes;
};
void ScriptDoorKeys(const std::vector<DoorKeyStep>& steps);
DoorKeyStep Caller(const std::string& bytes);
DoorKeyStep Sysop(const std::string& bytes);
DoorKeyStep SysopKey(uint8_t scanCode);  // an extended key: 0 and the scan code

// The door as DoorInit leaves it, set up directly: virtual clock at noon, text window
// rows 1..24, colours 7 on 0, an hour of time, the inactivity timer running. Remote puts
// the door on the fake line; otherwise it is local-only (display mode 3).
void StartDoorForTest(bool remote, uint8_t displayMode = 3);

#include "tests/support/harness.h"  // ExitCodeOf
