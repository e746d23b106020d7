#include "platform/pc/fossil.h"

#include <algorithm>
#include <new>

#include "platform/host/program.h"
#include "platform/host/wire.h"
#include "platform/pc/fossil_functions.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/pc/serial_line.h"
#include "platform/pc/video.h"

namespace {

constexpr uint8_t kDriverRevision = 1;
constexpr int kPorts = 8;
constexpr char kIdString[] = "KragRace resident FOSSIL";

constexpr uint8_t kXon = 0x11, kXoff = 0x13, kCtrlC = 0x03, kCtrlK = 0x0B;
// A receive that found the line gone: AH shows the failure, AL no character.
constexpr uint16_t kReceiveGone = (kFossilReceiveFailed << 8) | 0xFF;

static_assert(kFossilInputSize <= kSerialRingRoom && kFossilOutputSize <= kSerialRingRoom);

struct FossilPort {
  FossilConfig config;
  // The line at the speed of function 00h (clockHz, divisor 1) with its low five bits as
  // the frame; its receive ring is the driver's input buffer, which never overruns: when
  // it is full, characters wait on the wire.
  SerialLine line;
  bool initialised = false;
  bool breakOn = false;
  uint8_t flow = 0;  // function 0Fh
  bool xoffReceived = false;
  bool xoffSent = false;
  bool checkCtrlC = false;          // function 10h bit 0
  bool transmitterStopped = false;  // function 10h bit 1
  bool ctrlCSeen = false;
  // The output buffer; its first byte stays in it while it is on the line.
  SerialRing output;
};

FossilPort* ports[kPorts] = {};
bool serviceInstalled = false;
// A key the keyboard peek (0Dh) took out of the buffer; the keyboard read (0Eh) gives it.
bool keyWaiting = false;
uint16_t waitingKey = 0;

uint8_t SpeedCode(int32_t baud) {
  for (uint8_t code = 0; code < 8; ++code)
    if (kFossilSpeedByCode[code] == baud) return code;
  // Faster lines than 38400 cannot be named in the code; they show as its top speed.
  return baud > 38400 ? 1 : 7;
}

bool Connected(const FossilPort& p) {
  return SerialConnected(p.line);
}

// The driver moves bytes only while it holds the wire (a program driving the UART itself
// takes it away).
bool Holding(const FossilPort& p) {
  return SerialHoldsWire(p.line);
}

SerialRing& Input(FossilPort& p) {
  return p.line.received;
}
const SerialRing& Input(const FossilPort& p) {
  return p.line.received;
}

// Output purged or nobody to send to: the byte on the line goes with the buffer.
void ClearOutput(FossilPort& p) {
  SerialRingClear(p.output);
  SerialTransmitCancel(p.line);
}

bool Sending(const FossilPort& p) {
  return p.output.count > 0 && !p.transmitterStopped && !p.xoffReceived;
}

uint16_t Status(const FossilPort& p) {
  // Input never overruns here: when the buffer is full, characters wait on the wire.
  uint8_t ah = 0, al = kFossilAlwaysSet;
  if (Input(p).count > 0) ah |= kFossilInputReady;
  if (!SerialRingFull(p.output)) ah |= kFossilOutputRoom;
  if (p.output.count == 0) ah |= kFossilOutputEmpty;
  if (Connected(p)) al |= kFossilDcd | kFossilDsr | kFossilCts;
  return uint16_t((ah << 8) | al);
}

void SendFlowCharacter(FossilPort& p, uint8_t c) {
  if (Connected(p)) WireSend(p.line.wire, c);
}

// Characters leave the output buffer one character time apart: each one is on the line
// from its start until it ends, and leaves the buffer then.
void AdvanceOutput(FossilPort& p) {
  if (!Connected(p)) {
    if (p.output.count > 0) MachineNoteActivity();
    ClearOutput(p);  // nobody to send to
    return;
  }
  while (Sending(p) && Holding(p)) {
    if (!p.line.txBusy) SerialTransmitBegin(p.line, SerialRingFront(p.output));
    if (!SerialTransmitDue(p.line) || !SerialTransmitFinish(p.line, p.breakOn)) break;
    SerialRingPop(p.output);
    MachineNoteActivity();
  }
  if (p.output.count == 0) WirePush(p.line.wire);
}

// Characters enter the input buffer one character time apart; when it is full they wait
// on the wire.
void AdvanceInput(FossilPort& p) {
  uint8_t c = 0;
  while (SerialReceiveNext(p.line, Holding(p), c)) {
    MachineNoteActivity();
    if ((p.flow & kFossilFlowObeyXoff) && (c == kXoff || c == kXon)) {
      p.xoffReceived = c == kXoff;
      continue;
    }
    if (p.checkCtrlC && (c == kCtrlC || c == kCtrlK)) {
      p.ctrlCSeen = true;
      continue;
    }
    SerialStore(p.line, c);
  }
  // Receive flow: stop the remote at three quarters full, restart it at one quarter.
  const int count = Input(p).count;
  if ((p.flow & kFossilFlowSendXoff) && !p.xoffSent && count >= kFossilInputSize * 3 / 4) {
    p.xoffSent = true;
    SendFlowCharacter(p, kXoff);
  } else if (p.xoffSent && count <= kFossilInputSize / 4) {
    p.xoffSent = false;
    SendFlowCharacter(p, kXon);
  }
}

void Advance(void* context, int64_t nowUs) {
  auto& p = *static_cast<FossilPort*>(context);
  SerialLineLook(p.line, nowUs);
  if (!Holding(p)) {  // the UART has the wire, or nobody is there
    if (!Connected(p)) ClearOutput(p);
    return;
  }
  Wire* wire = p.line.wire;
  WirePoll(wire, nowUs);
  AdvanceOutput(p);
  WirePoll(wire, nowUs);
  AdvanceInput(p);
  SerialSetDtr(p.line, p.line.dtr);
}

int IdleFds(void* context, IdleWatch* watches, int room) {
  auto& p = *static_cast<FossilPort*>(context);
  // Only the device holding the wire watches it (the UART and the FOSSIL driver of a port
  // share one).
  return SerialHoldsWire(p.line) ? WireIdleFds(p.line.wire, watches, room) : 0;
}

int64_t NextEventUs(void* context, int64_t nowUs) {
  auto& p = *static_cast<FossilPort*>(context);
  if (!Holding(p)) return -1;
  int64_t next = SerialLineNextEventUs(p.line, true, nowUs);
  // A wire that cannot take more (the caller stopped reading) moves on room, not on time.
  if (Sending(p) && WireCanSend(p.line.wire)) {
    const int64_t us = SerialUntilUs(SerialTransmitEndNs(p.line, nowUs * 1000), nowUs * 1000);
    if (next < 0 || us < next) next = us;
  }
  return next;
}

void Release(void* context) {
  auto* p = static_cast<FossilPort*>(context);
  for (FossilPort*& slot : ports)
    if (slot == p) slot = nullptr;
  WireClose(p->line.wire);
  delete p;
  bool any = false;
  for (FossilPort* slot : ports) any = any || slot != nullptr;
  if (!any) {
    serviceInstalled = false;
    keyWaiting = false;
  }
}

// Waits for the line to move, keeping the machine running; false when the caller is gone.
bool WaitForLine(FossilPort& p) {
  if (!Connected(p)) return false;
  MachineWaitForEvent(55000);
  return true;
}

// --- Keyboard -------------------------------------------------------------------------

// The next key as the BIOS gives it: scan code in the high byte, ASCII in the low byte
// (0 for an extended key). The keyboard buffer keeps no scan codes for ordinary keys.
uint16_t TakeKey() {
  const uint8_t first = ReadKey();
  if (first != 0) return first;
  return uint16_t(ReadKey() << 8);
}

bool KeyAvailable() {
  return keyWaiting || KeyPressed();
}

// --- The functions --------------------------------------------------------------------

void SetSpeed(FossilPort& p, Registers& r) {
  p.line.clockHz = kFossilSpeedByCode[r.al() >> kFossilSpeedShift];
  p.line.frame = r.al() & kFossilFrameBits;
  r.ax = Status(p);
}

void TransmitWait(FossilPort& p, Registers& r) {
  while (SerialRingFull(p.output) && WaitForLine(p)) {
  }
  if (!SerialRingFull(p.output) && Connected(p)) SerialRingPush(p.output, r.al());
  MachineNoteActivity();
  r.ax = Status(p);
}

void ReceiveWait(FossilPort& p, Registers& r) {
  while (Input(p).count == 0) {
    if (!WaitForLine(p)) {
      r.ax = kReceiveGone;
      return;
    }
  }
  r.ax = SerialRingPop(Input(p));
  MachineNoteActivity();
}

void Initialise(FossilPort& p, Registers& r) {
  p.initialised = true;
  if (p.line.wire != nullptr) WireClaim(p.line.wire, &p);
  SerialSetDtr(p.line, true);
  SerialRingClear(Input(p));
  ClearOutput(p);
  p.flow = 0;
  p.xoffReceived = p.xoffSent = false;
  p.checkCtrlC = p.transmitterStopped = p.ctrlCSeen = false;
  r.ax = kFossilSignature;
  r.setBl(kFossilHighestFunction);
  r.setBh(kFossilRevision);
}

void FlushOutput(FossilPort& p) {
  while (Sending(p) && WaitForLine(p)) {
  }
}

void TransmitNoWait(FossilPort& p, Registers& r) {
  if (SerialRingFull(p.output) || !Connected(p)) {
    MachineQuietRead();  // a program retrying this waits for the line
    r.ax = 0;
    return;
  }
  SerialRingPush(p.output, r.al());
  MachineNoteActivity();
  r.ax = 1;
}

void Peek(FossilPort& p, Registers& r) {
  if (Input(p).count == 0) {
    MachineQuietRead();
    r.ax = kFossilNothing;
    return;
  }
  r.ax = SerialRingFront(Input(p));
}

void SetFlow(FossilPort& p, Registers& r) {
  p.flow = r.al() & kFossilFlowKinds;
  if (!(p.flow & kFossilFlowObeyXoff)) p.xoffReceived = false;
}

void ControlCheck(FossilPort& p, Registers& r) {
  p.checkCtrlC = r.al() & kFossilCheckCtrlC;
  p.transmitterStopped = r.al() & kFossilStopTransmitter;
  r.ax = p.ctrlCSeen ? 1 : 0;
  p.ctrlCSeen = false;
}

void ReadBlock(FossilPort& p, Registers& r) {
  uint16_t n = 0;
  while (n < r.cx && Input(p).count > 0) {
    PokeByte(r.es, uint16_t(r.di + n), SerialRingPop(Input(p)));
    ++n;
  }
  if (n > 0) MachineNoteActivity();
  r.ax = n;
}

void WriteBlock(FossilPort& p, Registers& r) {
  uint16_t n = 0;
  while (n < r.cx && !SerialRingFull(p.output) && Connected(p)) {
    SerialRingPush(p.output, PeekByte(r.es, uint16_t(r.di + n)));
    ++n;
  }
  if (n > 0) MachineNoteActivity();
  r.ax = n;
}

// The FSC-0015 information block, at most CX bytes of it.
void DriverInfo(const FossilPort* p, Registers& r) {
  uint8_t block[kFossilInfoSize] = {};
  auto put16 = [&block](int at, uint16_t v) {
    block[at] = uint8_t(v);
    block[at + 1] = uint8_t(v >> 8);
  };
  put16(kFossilInfoStructSize, kFossilInfoSize);
  block[kFossilInfoSpecRevision] = kFossilRevision;
  block[kFossilInfoDriverRevision] = kDriverRevision;
  put16(kFossilInfoIdOffset, 0);  // ID string at kFossilSegment:0000
  put16(kFossilInfoIdSegment, kFossilSegment);
  if (p != nullptr) {
    put16(kFossilInfoInSize, kFossilInputSize);
    put16(kFossilInfoInFree, uint16_t(kFossilInputSize - Input(*p).count));
    put16(kFossilInfoOutSize, kFossilOutputSize);
    put16(kFossilInfoOutFree, uint16_t(kFossilOutputSize - p->output.count));
    block[kFossilInfoSpeed] =
        uint8_t((SpeedCode(int32_t(p->line.clockHz)) << kFossilSpeedShift) | p->line.frame);
  }
  block[kFossilInfoScreenWidth] = kScreenColumns;
  block[kFossilInfoScreenHeight] = kScreenRows;
  const uint16_t n = std::min<uint16_t>(r.cx, kFossilInfoSize);
  for (uint16_t i = 0; i < n; ++i) PokeByte(r.es, uint16_t(r.di + i), block[i]);
  r.ax = n;
}

// Functions that do not need a port: timer, keyboard, screen, reboot.
bool PortlessFunction(Registers& r) {
  switch (r.ah()) {
    case kFossilTimerInfo:
      r.setAl(kFossilTickInterrupt);
      r.setAh(kFossilTicksPerSecond);
      r.dx = kFossilMsPerTick;
      return true;
    case kFossilKeyboardPeek:
      if (!keyWaiting && KeyPressed()) {
        waitingKey = TakeKey();
        keyWaiting = true;
      }
      r.ax = keyWaiting ? waitingKey : kFossilNothing;
      return true;
    case kFossilKeyboardRead:
      while (!KeyAvailable()) IdleWait(55);
      r.ax = keyWaiting ? waitingKey : TakeKey();
      keyWaiting = false;
      return true;
    case kFossilSetCursor: {
      int left, top, right, bottom;
      VideoGetWindow(left, top, right, bottom);
      VideoGotoXY(r.dx % 256 + 2 - left, (r.dx >> 8) + 2 - top);
      return true;
    }
    case kFossilReadCursor: {
      int left, top, right, bottom;
      VideoGetWindow(left, top, right, bottom);
      r.dx = uint16_t(((VideoWhereY() + top - 2) << 8) | (VideoWhereX() + left - 2));
      return true;
    }
    case kFossilWriteAnsi:  // the local screen has no ANSI interpreter at this level: as text
    case kFossilWriteBios:
      VideoWriteChar(r.al());
      return true;
    case kFossilWatchdog:  // the watchdog would reboot on carrier loss; a lost carrier ends the
                           // visit
      return true;
    case kFossilTimerChain:  // there is no far code to chain into the timer tick
      r.ax = kFossilNothing;
      return true;
    case kFossilReboot:
      ProgramExit(0);
    default:
      return false;
  }
}

bool PortFunction(FossilPort& p, Registers& r) {
  switch (r.ah()) {
    case kFossilSetSpeed:
      SetSpeed(p, r);
      return true;
    case kFossilTransmitWait:
      TransmitWait(p, r);
      return true;
    case kFossilReceiveWait:
      ReceiveWait(p, r);
      return true;
    case kFossilStatus:
      r.ax = Status(p);
      if (Input(p).count == 0) MachineQuietRead();
      return true;
    case kFossilInitialise:
      Initialise(p, r);
      return true;
    case kFossilDeinitialise:
      p.initialised = false;
      return true;
    case kFossilSetDtr:
      SerialSetDtr(p.line, r.al() & kFossilOn);
      return true;
    case kFossilFlushOutput:
      FlushOutput(p);
      return true;
    case kFossilPurgeOutput:
      ClearOutput(p);
      return true;
    case kFossilPurgeInput:
      SerialRingClear(Input(p));
      return true;
    case kFossilTransmitNoWait:
      TransmitNoWait(p, r);
      return true;
    case kFossilPeek:
      Peek(p, r);
      return true;
    case kFossilFlowControl:
      SetFlow(p, r);
      return true;
    case kFossilControlCheck:
      ControlCheck(p, r);
      return true;
    case kFossilReadBlock:
      ReadBlock(p, r);
      return true;
    case kFossilWriteBlock:
      WriteBlock(p, r);
      return true;
    case kFossilBreak:
      p.breakOn = r.al() & kFossilOn;
      return true;
    case kFossilDriverInfo:
      DriverInfo(&p, r);
      return true;
    default:
      return PortlessFunction(r);
  }
}

bool Interrupt14(Registers& r) {
  MachinePump();
  if (r.dx == kFossilNoPort) {
    if (r.ah() == kFossilInitialise) {
      r.ax = kFossilSignature;
      r.setBl(kFossilHighestFunction);
      r.setBh(kFossilRevision);
      return true;
    }
    if (r.ah() == kFossilDriverInfo) {
      DriverInfo(nullptr, r);
      return true;
    }
    if (PortlessFunction(r)) return true;
    return r.ah() <= kFossilHighestFunction;  // port functions do nothing without a port
  }
  FossilPort* p = r.dx < kPorts ? ports[r.dx] : nullptr;
  if (p == nullptr) {
    // Not loaded for this port: only the functions without a port answer.
    if (r.ah() == kFossilInitialise || r.ah() <= kFossilStatus || r.ah() == kFossilDriverInfo)
      return false;
    return PortlessFunction(r);
  }
  if (PortFunction(*p, r)) return true;
  return r.ah() <= kFossilHighestFunction;
}

}  // namespace

bool FossilAttach(const FossilConfig& config, Wire* wire) {
  if (config.port >= kPorts || ports[config.port] != nullptr) return false;
  auto* p = new (std::nothrow) FossilPort{};
  if (p == nullptr) return false;
  p->config = config;
  SerialLine& line = p->line;
  SerialLineStart(line, wire, p, MachineNowUs());
  line.nopace = config.nopace;
  line.clockHz = config.baud > 0 ? config.baud : 38400;
  line.divisor = 1;
  line.frame = kFossil8N1;
  line.received.capacity = kFossilInputSize;
  p->output.capacity = kFossilOutputSize;
  ports[config.port] = p;
  if (wire != nullptr) WireClaim(wire, p);  // the resident driver has the hardware

  if (!serviceInstalled) {
    for (size_t i = 0; i < sizeof kIdString; ++i)
      PokeByte(kFossilSegment, uint16_t(i), uint8_t(kIdString[i]));
    MachineSetService(kFossilInterrupt, Interrupt14);
    serviceInstalled = true;
  }
  MachineDevice device;
  device.context = p;
  device.advance = Advance;
  device.idleFds = IdleFds;
  device.nextEventUs = NextEventUs;
  device.release = Release;
  MachineAddDevice(device);
  return true;
}

Wire* FossilWire(uint8_t port) {
  return port < kPorts && ports[port] ? ports[port]->line.wire : nullptr;
}
