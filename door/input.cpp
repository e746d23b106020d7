#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/host/console.h"
#include "platform/host/program.h"
#include "platform/host/signals.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "transport/port.h"
#include "transport/timers.h"

namespace {

constexpr int32_t kInactivitySeconds = 180;
constexpr int32_t kSysopTimeStepSeconds = 120;
constexpr uint8_t kFirstSysopScanCode = 0x3B;  // F1
constexpr uint8_t kLastSysopScanCode = 0x44;   // F10

constexpr const char* kAbortMessages[] = {
    "(*** Time limit exceeded ***)",       // AbortReason::TimeLimit
    "Carrier Dropped, returning TO BBS.",  // AbortReason::CarrierLost
    "Keyboard Timeout!",                   // AbortReason::KeyboardTimeout
};

// Sysop function keys F1..F10; each sets the key handed back to the wait.
void StatusModeKey(uint8_t& key) {
  DoorState& d = doorState;
  d.statusMode = d.statusMode == 1 ? 2 : 1;
  d.statusRedraw = true;
  d.pollCount = 0;
  StatusTick();
  key = 0;
}

void ChatKey(uint8_t& key) {
  key = 0;
  if (doorState.inChat) return;
  doorState.inChat = true;
  SysopChat();
  doorState.inChat = false;
  key = 3;
}

void MoveTimeLimit(int32_t seconds) {
  int32_t s = TimerSecondsLeft(doorState.timeLimitTimer) + seconds;
  TimerStartSeconds(doorState.timeLimitTimer, s);
}

void MoreTimeKey(uint8_t& key) {
  MoveTimeLimit(kSysopTimeStepSeconds);
  key = 0;
}

void LessTimeKey(uint8_t& key) {
  MoveTimeLimit(-kSysopTimeStepSeconds);
  key = 0;
}

[[noreturn]] void KickOff() {
  MachineSetSupervisor(nullptr);  // the visit is ending; its own waits start no other end
  doorState.visitEnding = VisitEnding::SysopKickOff;
  // SIGTERM may come in the middle of a page: the last lines wait for no key.
  doorState.pagingEnabled = false;
  // What is still queued for a slow line would hold the two lines back: it goes first.
  if (!doorState.localOnly && doorState.port != nullptr) PortFlushOutput(doorState.port);
  DoorWriteLine("");
  DoorWriteLine("Returning TO BBS, please stAND-by....");
  WaitOutputSent();
  ProgramExit(0);
}

void KickOffKey(uint8_t&) {
  KickOff();
}

void NoActionKey(uint8_t& key) {
  key = 0;
}

using SysopAction = void (*)(uint8_t& key);
constexpr SysopAction kSysopActions[10] = {
    StatusModeKey, ChatKey,     NoActionKey, NoActionKey, NoActionKey,
    NoActionKey,   MoreTimeKey, LessTimeKey, NoActionKey, KickOffKey,
};

bool IsLineKey(uint8_t k) {
  return k == 8 || k == 9 || k == 13 || (k >= 32 && k <= 126);
}

}  // namespace

void DoorTestInactivity() {
  if (!doorState.localOnly && TimerExpired(doorState.inactivityTimer))
    DoorAbort(AbortReason::KeyboardTimeout);
}

void DoorTestTimeLimit() {
  if (TimerExpired(doorState.timeLimitTimer)) DoorAbort(AbortReason::TimeLimit);
}

void DoorTestCarrier() {
  if (!doorState.localOnly && !PortCarrier(doorState.port)) DoorAbort(AbortReason::CarrierLost);
}

void DoorSupervise() {
  const DoorState& d = doorState;
  // Without a line of its own the visit ends with the sysop's terminal, or on SIGHUP, as
  // a remote one ends with its line.
  if (d.localOnly && (ConsoleLost() || MachineHangUpSeen())) DoorAbort(AbortReason::CarrierLost);
  DoorTestCarrier();
  if (SignalTerminateRequested()) KickOff();
  DoorTestInactivity();
  DoorTestTimeLimit();
}

void DoorAbort(AbortReason reason) {
  MachineSetSupervisor(nullptr);  // the visit is ending; its own waits start no other end
  doorState.visitEnding = VisitEndingFor(reason);
  const DoorHostFiles& host = doorState.hostFiles;
  host.savePlayerRecordOnAbort();
  *host.playerRecordLoaded = false;
  LocalWriteLine("");
  LocalWriteLine(kAbortMessages[int(reason)]);
  LocalWriteLine("");
  DelayMs(1000);
  ProgramExit(0);
}

void HandleSysopKey(uint8_t number, uint8_t& key) {
  key = 0;
  if (number >= 1 && number <= 10) kSysopActions[number - 1](key);
}

void LocalGetKey(uint8_t& key) {
  key = ReadKey();
  if (key != 0 || !KeyPressed()) return;
  uint8_t scan = ReadKey();
  if (scan >= kFirstSysopScanCode && scan <= kLastSysopScanCode) {
    HandleSysopKey(uint8_t(scan - (kFirstSysopScanCode - 1)), key);
  } else {
    key = 0;
  }
}

bool RemoteGetKey(uint8_t& ch) {
  DoorState& d = doorState;
  ++d.pollCount;
  ShowTimeLeft();
  StatusTick();
  DoorTestCarrier();
  DoorTestTimeLimit();
  bool received = false;
  if (!d.localOnly && PortCharReady(d.port)) {
    PortGetChar(d.port, ch);
    if (PortResult != kPortOk) {
      LocalWriteLine("");
      LocalWriteLine("\r\nLineError");
      PortFlushInput(d.port);
    }
    received = true;
    TimerStartSeconds(d.inactivityTimer, kInactivitySeconds);
  }
  DoorTestInactivity();
  return received;
}

bool DoorKeyWaiting() {
  if (doorState.localOnly) return KeyPressed();
  bool waiting = PortDataReady(doorState.port);
  DoorTestInactivity();
  return waiting;
}

uint8_t DoorPollKey() {
  DoorState& d = doorState;
  DoorTestInactivity();
  ++d.pollCount;
  uint8_t key = 0;
  if (d.localOnly) {
    if (KeyPressed()) LocalGetKey(key);
  } else {
    d.lastKeyRemote = false;
    StatusTick();
    uint8_t ch = 0;
    if (RemoteGetKey(ch)) {
      key = ch;
      d.lastKeyRemote = true;
    } else if (KeyPressed()) {
      LocalGetKey(key);
    }
  }
  if (key == 0 && d.pollCount % 100 == 99) GiveUpTimeSlice();
  return key;
}

void DoorWaitKey(uint8_t& key) {
  DoorState& d = doorState;
  // The line comes first, but a caller who never stops sending must not lock the sysop
  // out: after a key from the line, a key waiting at the console is taken first.
  bool consoleFirst = d.lastKeyRemote;
  d.pollCount = 0;
  key = 0;
  d.lastKeyRemote = false;
  do {
    uint8_t ch = 0;
    if (consoleFirst && KeyPressed()) {
      LocalGetKey(key);
    } else if (!d.localOnly && RemoteGetKey(ch)) {
      key = ch;
      d.lastKeyRemote = true;
    } else if (KeyPressed()) {
      LocalGetKey(key);
    }
    consoleFirst = false;
    if (key == 0 && d.pollCount % 100 == 99) GiveUpTimeSlice();
    StatusTick();
    ShowTimeLeft();
  } while (key == 0);
}

void DoorReadKey(uint8_t& key) {
  DoorTestInactivity();
  doorState.lineCount = 1;
  DoorWaitKey(key);
}

uint8_t DoorReadKey() {
  uint8_t key = 0;
  DoorReadKey(key);
  return key;
}

void DoorReadLine(std::string& text) {
  DoorReadLine(text, kMaxText);
}

void DoorReadLine(std::string& text, std::size_t maxLength) {
  if (maxLength > kMaxText) maxLength = kMaxText;
  doorState.lineCount = 1;
  text.clear();
  uint8_t k = 0;
  do {
    k = DoorReadKey();
    if (!IsLineKey(k)) k = '.';
    if (k == 8) {
      if (!text.empty()) {
        text.pop_back();
        DoorWrite("\b \b");
      }
    } else if (k != 13 && text.size() < maxLength) {
      // A full text refuses further characters without echo.
      text += char(k);
      PutChar(k);
    }
  } while (k != 13);
  DoorWriteLine("");
}

void DoorReadLong(int32_t& value) {
  std::string text;
  DoorReadLine(text);
  if (!ParseLong(text, value)) value = 0;
}

void DoorReadInt(int16_t& value) {
  int32_t wide = 0;
  DoorReadLong(wide);
  value = int16_t(uint16_t(uint32_t(wide) & 0xFFFF));
}
