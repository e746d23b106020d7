/*
 * Replaces the serial port driver with functions that read and write the global fakeLine, and
 * scripts key input for the door. StartDoorForTest resets the machine and module state and, for a
 * remote session, installs the fake driver. ScriptDoorKeys must come after it, because the start
 * clears the idle hook that feeds the keys. Changes to fakeLine for a remote session also belong
 * after the start, which replaces it with a fresh one.
 */
#include "tests/support/door_fakes.h"

#include "door/door.h"
#include "main/main.h"
#include "platform/host/clock.h"
#include "platform/host/console.h"
#include "platform/host/program.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/machine_rig.h"
#include "transport/timers.h"

FakeLine fakeLine;

namespace {

// The single port object handed out by both open calls. It is static, so closing only clears the
// caller's pointer and frees nothing.
ComPort fakePort;

// Counts calls to driver entries that tests do not model in detail, so a test can notice
// unexpected use of them.
void Other() {
  ++fakeLine.otherCalls;
}

void FakeOpen(ComPort*& port, uint8_t, int32_t, uint8_t, uint8_t, uint8_t, uint16_t, uint16_t,
              uint16_t) {
  Other();
  port = &fakePort;
  PortResult = 0;
}
void FakeOpenKeep(ComPort*& port, uint8_t, uint16_t, uint16_t) {
  Other();
  port = &fakePort;
  PortResult = 0;
}
void FakeClose(ComPort*& port) {
  Other();
  port = nullptr;
}
void FakeSetLine(ComPort*, int32_t, uint8_t, uint8_t, uint8_t) {
  Other();
}
void FakeGetLine(ComPort*, int32_t& baud, uint8_t& parity, uint8_t& dataBits, uint8_t& stopBits,
                 bool) {
  Other();
  baud = 2400;
  parity = 0;
  dataBits = 8;
  stopBits = 1;
}
void FakeSetModem(ComPort*, bool, bool) {
  Other();
}
void FakeGetModem(ComPort*, bool& dtr, bool& rts) {
  Other();
  dtr = rts = true;
}
// The preset nextGetResult applies to one call and is used up even when the queue is empty, where
// "nothing received" replaces it. With a byte waiting, the byte is delivered along with the preset
// result.
void FakeGetChar(ComPort*, uint8_t& ch) {
  PortResult = fakeLine.nextGetResult;
  fakeLine.nextGetResult = 0;
  if (fakeLine.incoming.empty()) {
    ch = 255;
    PortResult = kPortNothingReceived;
    return;
  }
  ch = fakeLine.incoming.front();
  fakeLine.incoming.pop_front();
}
void FakePeekChar(ComPort*, uint8_t& ch, uint16_t) {
  Other();
  ch = 255;
}
void FakePutChar(ComPort*, uint8_t ch) {
  // A byte is recorded as sent only when the preset result is 0, so sent holds just what the line
  // accepted.
  PortResult = fakeLine.putResult;
  if (PortResult == 0) fakeLine.sent += char(ch);
}
void FakeStartTransmit(ComPort*) {
  Other();
}
bool FakeCharReady(ComPort*) {
  return !fakeLine.incoming.empty();
}
bool FakeTransmitReady(ComPort*) {
  // Every ask is counted, refused or not. neverReady is tested first, so refuseTransmits is not
  // used up while it is set; a value of 2 refuses two asks and then lets the third through.
  ++fakeLine.transmitAsks;
  if (fakeLine.neverReady) return false;
  if (fakeLine.refuseTransmits > 0) {
    --fakeLine.refuseTransmits;
    return false;
  }
  return true;
}
void FakeSendBreak(ComPort*) {
  Other();
}
void FakeActivate(ComPort*, bool) {
  Other();
}
void FakeDeactivate(ComPort*, bool) {
  Other();
}
void FakeSaveUart(ComPort*, UartSnapshot&) {
  Other();
}
void FakeRestoreUart(ComPort*, const UartSnapshot&) {
  Other();
}
void FakeReportError(ComPort*, uint16_t code) {
  PortResult = code;
}
uint8_t FakeLineStatus(ComPort*) {
  // The lowest bit is set exactly while a byte is waiting, in step with FakeCharReady.
  return fakeLine.incoming.empty() ? 0x60 : 0x61;
}
uint8_t FakeModemStatus(ComPort*) {
  // The two values differ only in bit 0x80, which follows the carrier setting.
  return fakeLine.carrier ? 0xB0 : 0x30;
}
void FakeSetHardwareFlow(ComPort*, bool, uint16_t, uint16_t, uint8_t) {
  Other();
}
uint8_t FakeHardwareFlowState(ComPort*) {
  Other();
  return 0;
}
void FakeSetSoftwareFlow(ComPort*, bool, uint16_t, uint16_t, uint8_t) {
  Other();
}
uint8_t FakeSoftwareFlowState(ComPort*) {
  Other();
  return 0;
}
void FakeSetXonXoff(ComPort*, bool, uint8_t, uint8_t) {
  Other();
}
void FakeBufferStatus(ComPort*, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                      uint16_t& outUsed) {
  Other();
  // Fixed figures that do not follow the incoming queue.
  inFree = outFree = 1000;
  inUsed = outUsed = 0;
}
void FakeFlush(ComPort*, bool input, bool output) {
  if (input) {
    ++fakeLine.inputFlushes;
    fakeLine.incoming.clear();
  }
  if (output) {
    ++fakeLine.outputFlushes;
    fakeLine.neverReady = false;  // an emptied transmit buffer has room again
  }
}
void FakeSetAddress(uint8_t, uint16_t, uint8_t, uint8_t) {
  Other();
}

// The entries are matched by position, so their order must be that of PortDriver's members.
// Swapping two with the same signature, such as FakeActivate and FakeDeactivate, would still
// compile.
constexpr PortDriver kFakeDriver = {
    FakeOpen,
    FakeOpenKeep,
    FakeClose,
    FakeSetLine,
    FakeGetLine,
    FakeSetModem,
    FakeGetModem,
    FakeGetChar,
    FakePeekChar,
    FakePutChar,
    FakeStartTransmit,
    FakeCharReady,
    FakeTransmitReady,
    FakeSendBreak,
    FakeActivate,
    FakeDeactivate,
    FakeSaveUart,
    FakeRestoreUart,
    FakeReportError,
    FakeLineStatus,
    FakeModemStatus,
    FakeSetHardwareFlow,
    FakeHardwareFlowState,
    FakeSetSoftwareFlow,
    FakeSoftwareFlowState,
    FakeSetXonXoff,
    FakeBufferStatus,
    FakeFlush,
    FakeSetAddress,
};

std::vector<DoorKeyStep> keySteps;
std::size_t nextKeyStep = 0;

void FeedDoorKeys() {
  // The next step waits until both the line and the local keyboard are drained, so keys arrive one
  // step at a time and in script order across the two sources.
  if (!fakeLine.incoming.empty() || KeyboardPending() > 0) return;
  // A door still asking for input after the last step would idle forever; ending the program stops
  // the run instead.
  if (nextKeyStep >= keySteps.size()) ProgramExit(-1);
  const DoorKeyStep& step = keySteps[nextKeyStep++];
  const std::string& b = step.bytes;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (step.remote) {
      fakeLine.incoming.push_back(uint8_t(b[i]));
    } else if (b[i] == '\0' && i + 1 < b.size()) {
      KeyboardPushExtended(uint8_t(b[++i]));
    } else {
      KeyboardPush(uint8_t(b[i]));
    }
  }
}

}  // namespace

void InstallFakeLine() {
  fakeLine = FakeLine{};
  fakePort = ComPort{};
  portDriver = kFakeDriver;
}

ComPort* FakeLinePort() {
  return &fakePort;
}

void ScriptDoorKeys(const std::vector<DoorKeyStep>& steps) {
  keySteps = steps;
  nextKeyStep = 0;
  TestBoard();  // the idle hook is set on the test binary's board
  SetIdleHook(FeedDoorKeys);
}

DoorKeyStep Caller(const std::string& bytes) {
  return {true, bytes};
}
DoorKeyStep Sysop(const std::string& bytes) {
  return {false, bytes};
}
DoorKeyStep SysopKey(uint8_t scanCode) {
  // The initializer list keeps the leading zero byte in the string; building it from a C string
  // would stop there.
  return {false, std::string{'\0', char(scanCode)}};
}

void StartDoorForTest(bool remote, uint8_t displayMode) {
  MachineReset(TestBoard());
  ModuleStateReset();
  InstallExitTrap();
  // Starts the virtual clock at 43,200,000 milliseconds, which is noon, so timers do not depend on
  // the real time.
  UseVirtualClock(12 * 3600 * 1000);
  ConsoleSetHeadless();
  SetIdleHook(nullptr);
  TransportStartup();
  DoorState& d = doorState;
  // The window leaves out the bottom screen row.
  VideoSetWindow(1, 1, kScreenColumns, kScreenRows - 1);
  VideoSetForeground(7);
  VideoSetBackground(0);
  d.moduleTitle = "Test Module";
  d.moduleVersion = "1.0";
  d.commName = "UART";
  d.node = 1;
  d.displayMode = displayMode;
  // Taken from the argument before the local branch sets displayMode to 3, so a local start with
  // mode 1 runs in mode 3 with colour off.
  d.colourEnabled = displayMode != 1;
  TimerStartSeconds(d.timeLimitTimer, 3600);
  TimerStartSeconds(d.timeLeftTimer, 3600);
  TimerStartSeconds(d.inactivityTimer, 180);
  if (remote) {
    InstallFakeLine();
    d.port = FakeLinePort();
    d.localOnly = false;
  } else {
    d.localOnly = true;
    d.displayMode = 3;
  }
}
