#include "platform/pc/fossil.h"

#include <algorithm>
#include <new>

#include "platform/host/program.h"
#include "platform/host/wire.h"
#include "platform/pc/fossil_functions.h"

namespace {

constexpr uint8_t kDriverRevision = 1;
constexpr char kIdString[] = "KragRace resident FOSSIL";

constexpr uint8_t kXon = 0x11, kXoff = 0x13, kCtrlC = 0x03, kCtrlK = 0x0B;
// A receive that found the line gone: AH shows the failure, AL no character.
constexpr uint16_t kReceiveGone = (kFossilReceiveFailed << 8) | 0xFF;

static_assert(kFossilInputSize <= kSerialRingRoom && kFossilOutputSize <= kSerialRingRoom);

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
    if (p.output.count > 0) ++p.changes;
    ClearOutput(p);  // nobody to send to
    return;
  }
  while (Sending(p) && Holding(p)) {
    if (!p.line.txBusy) SerialTransmitBegin(p.line, SerialRingFront(p.output));
    if (!SerialTransmitDue(p.line) || !SerialTransmitFinish(p.line, p.breakOn)) break;
    SerialRingPop(p.output);
    ++p.changes;
  }
  if (p.output.count == 0) WirePush(p.line.wire);
}

// Characters enter the input buffer one character time apart; when it is full they wait
// on the wire.
void AdvanceInput(FossilPort& p) {
  uint8_t c = 0;
  while (SerialReceiveNext(p.line, Holding(p), c)) {
    ++p.changes;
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

}  // namespace

void FossilAdvance(FossilPort& p, int64_t nowUs) {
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

int64_t FossilNextEventUs(const FossilPort& p, int64_t nowUs) {
  if (!Holding(p)) return -1;
  int64_t next = SerialLineNextEventUs(p.line, true, nowUs);
  // A wire that cannot take more (the caller stopped reading) moves on room, not on time.
  if (Sending(p) && WireCanSend(p.line.wire)) {
    const int64_t us = SerialUntilUs(SerialTransmitEndNs(p.line, nowUs * 1000), nowUs * 1000);
    if (next < 0 || us < next) next = us;
  }
  return next;
}

namespace {

// Waits for the line to move, keeping the machine running; false when the caller is gone.
bool WaitForLine(ResidentFossil& d, FossilPort& p) {
  if (!Connected(p)) return false;
  d.board.waitForEvent(d.board.context, 55000);
  return true;
}

// --- Keyboard -------------------------------------------------------------------------

// The next key as the BIOS gives it: scan code in the high byte, ASCII in the low byte
// (0 for an extended key). The keyboard buffer keeps no scan codes for ordinary keys.
uint16_t TakeKey(ResidentFossil& d) {
  const uint8_t first = d.board.readKey(d.board.context);
  if (first != 0) return first;
  return uint16_t(d.board.readKey(d.board.context) << 8);
}

bool KeyAvailable(ResidentFossil& d) {
  return d.keyWaiting || d.board.keyPressed(d.board.context);
}

// --- The functions --------------------------------------------------------------------

void SetSpeed(FossilPort& p, Registers& r) {
  p.line.clockHz = kFossilSpeedByCode[r.al() >> kFossilSpeedShift];
  p.line.frame = r.al() & kFossilFrameBits;
  r.ax = Status(p);
}

void TransmitWait(ResidentFossil& d, FossilPort& p, Registers& r) {
  while (SerialRingFull(p.output) && WaitForLine(d, p)) {
  }
  if (!SerialRingFull(p.output) && Connected(p)) SerialRingPush(p.output, r.al());
  ++p.changes;
  r.ax = Status(p);
}

void ReceiveWait(ResidentFossil& d, FossilPort& p, Registers& r) {
  while (Input(p).count == 0) {
    if (!WaitForLine(d, p)) {
      r.ax = kReceiveGone;
      return;
    }
  }
  r.ax = SerialRingPop(Input(p));
  ++p.changes;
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

void FlushOutput(ResidentFossil& d, FossilPort& p) {
  while (Sending(p) && WaitForLine(d, p)) {
  }
}

// A program retrying a send that found no room waits for the line.
ServiceCall TransmitNoWait(FossilPort& p, Registers& r) {
  if (SerialRingFull(p.output) || !Connected(p)) {
    r.ax = 0;
    return ServiceCall::FoundNothing;
  }
  SerialRingPush(p.output, r.al());
  ++p.changes;
  r.ax = 1;
  return ServiceCall::Answered;
}

ServiceCall Peek(FossilPort& p, Registers& r) {
  if (Input(p).count == 0) {
    r.ax = kFossilNothing;
    return ServiceCall::FoundNothing;
  }
  r.ax = SerialRingFront(Input(p));
  return ServiceCall::Answered;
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

void ReadBlock(ResidentFossil& d, FossilPort& p, Registers& r) {
  uint16_t n = 0;
  while (n < r.cx && Input(p).count > 0) {
    d.board.poke(d.board.context, r.es, uint16_t(r.di + n), SerialRingPop(Input(p)));
    ++n;
  }
  if (n > 0) ++p.changes;
  r.ax = n;
}

void WriteBlock(ResidentFossil& d, FossilPort& p, Registers& r) {
  uint16_t n = 0;
  while (n < r.cx && !SerialRingFull(p.output) && Connected(p)) {
    SerialRingPush(p.output, d.board.peek(d.board.context, r.es, uint16_t(r.di + n)));
    ++n;
  }
  if (n > 0) ++p.changes;
  r.ax = n;
}

// The FSC-0015 information block, at most CX bytes of it.
void DriverInfo(const ResidentFossil& d, const FossilPort* p, Registers& r) {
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
  block[kFossilInfoScreenWidth] = d.board.screenColumns;
  block[kFossilInfoScreenHeight] = d.board.screenRows;
  const uint16_t n = std::min<uint16_t>(r.cx, kFossilInfoSize);
  for (uint16_t i = 0; i < n; ++i)
    d.board.poke(d.board.context, r.es, uint16_t(r.di + i), block[i]);
  r.ax = n;
}

// Functions that do not need a port: timer, keyboard, screen, reboot.
bool PortlessFunction(ResidentFossil& d, Registers& r) {
  const FossilBoard& board = d.board;
  switch (r.ah()) {
    case kFossilTimerInfo:
      r.setAl(kFossilTickInterrupt);
      r.setAh(kFossilTicksPerSecond);
      r.dx = kFossilMsPerTick;
      return true;
    case kFossilKeyboardPeek:
      if (!d.keyWaiting && board.keyPressed(board.context)) {
        d.waitingKey = TakeKey(d);
        d.keyWaiting = true;
      }
      r.ax = d.keyWaiting ? d.waitingKey : kFossilNothing;
      return true;
    case kFossilKeyboardRead:
      while (!KeyAvailable(d)) board.idleWait(board.context, 55);
      r.ax = d.keyWaiting ? d.waitingKey : TakeKey(d);
      d.keyWaiting = false;
      return true;
    case kFossilSetCursor:
      board.setCursor(board.context, r.dx % 256, r.dx >> 8);
      return true;
    case kFossilReadCursor: {
      int column = 0, row = 0;
      board.getCursor(board.context, column, row);
      r.dx = uint16_t((row << 8) | column);
      return true;
    }
    case kFossilWriteAnsi:  // the local screen has no ANSI interpreter at this level: as text
    case kFossilWriteBios:
      board.writeChar(board.context, r.al());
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

ServiceCall PortFunction(ResidentFossil& d, FossilPort& p, Registers& r) {
  switch (r.ah()) {
    case kFossilSetSpeed:
      SetSpeed(p, r);
      break;
    case kFossilTransmitWait:
      TransmitWait(d, p, r);
      break;
    case kFossilReceiveWait:
      ReceiveWait(d, p, r);
      break;
    case kFossilStatus:
      r.ax = Status(p);
      return Input(p).count == 0 ? ServiceCall::FoundNothing : ServiceCall::Answered;
    case kFossilInitialise:
      Initialise(p, r);
      break;
    case kFossilDeinitialise:
      p.initialised = false;
      break;
    case kFossilSetDtr:
      SerialSetDtr(p.line, r.al() & kFossilOn);
      break;
    case kFossilFlushOutput:
      FlushOutput(d, p);
      break;
    case kFossilPurgeOutput:
      ClearOutput(p);
      break;
    case kFossilPurgeInput:
      SerialRingClear(Input(p));
      break;
    case kFossilTransmitNoWait:
      return TransmitNoWait(p, r);
    case kFossilPeek:
      return Peek(p, r);
    case kFossilFlowControl:
      SetFlow(p, r);
      break;
    case kFossilControlCheck:
      ControlCheck(p, r);
      break;
    case kFossilReadBlock:
      ReadBlock(d, p, r);
      break;
    case kFossilWriteBlock:
      WriteBlock(d, p, r);
      break;
    case kFossilBreak:
      p.breakOn = r.al() & kFossilOn;
      break;
    case kFossilDriverInfo:
      DriverInfo(d, &p, r);
      break;
    default:
      return PortlessFunction(d, r) || r.ah() <= kFossilHighestFunction ? ServiceCall::Answered
                                                                        : ServiceCall::NotAnswered;
  }
  return ServiceCall::Answered;
}

}  // namespace

ServiceCall FossilService(ResidentFossil& d, Registers& r) {
  d.board.pump(d.board.context);
  const auto answered = [](bool yes) {
    return yes ? ServiceCall::Answered : ServiceCall::NotAnswered;
  };
  if (r.dx == kFossilNoPort) {
    if (r.ah() == kFossilInitialise) {
      r.ax = kFossilSignature;
      r.setBl(kFossilHighestFunction);
      r.setBh(kFossilRevision);
      return ServiceCall::Answered;
    }
    if (r.ah() == kFossilDriverInfo) {
      DriverInfo(d, nullptr, r);
      return ServiceCall::Answered;
    }
    if (PortlessFunction(d, r)) return ServiceCall::Answered;
    return answered(r.ah() <= kFossilHighestFunction);  // port functions do nothing without a port
  }
  FossilPort* p = r.dx < kFossilPorts ? d.ports[r.dx].get() : nullptr;
  if (p == nullptr) {
    // Not loaded for this port: only the functions without a port answer.
    if (r.ah() == kFossilInitialise || r.ah() <= kFossilStatus || r.ah() == kFossilDriverInfo)
      return ServiceCall::NotAnswered;
    return answered(PortlessFunction(d, r));
  }
  return PortFunction(d, *p, r);
}

FossilPort* FossilLoad(ResidentFossil& d, const FossilConfig& config, Wire* wire, int64_t nowUs) {
  if (config.port >= kFossilPorts || d.ports[config.port] != nullptr) return nullptr;
  std::unique_ptr<FossilPort>& slot = d.ports[config.port];
  slot.reset(new (std::nothrow) FossilPort{});
  if (slot == nullptr) return nullptr;
  FossilPort& p = *slot;
  p.config = config;
  SerialLine& line = p.line;
  SerialLineStart(line, wire, &p, nowUs);
  line.nopace = config.nopace;
  line.clockHz = config.baud > 0 ? config.baud : 38400;
  line.divisor = 1;
  line.frame = kFossil8N1;
  line.received.capacity = kFossilInputSize;
  p.output.capacity = kFossilOutputSize;
  if (wire != nullptr) WireClaim(wire, &p);  // the resident driver has the hardware
  if (!d.resident) {
    for (size_t i = 0; i < sizeof kIdString; ++i)
      d.board.poke(d.board.context, kFossilSegment, uint16_t(i), uint8_t(kIdString[i]));
    d.resident = true;
  }
  return &p;
}

void FossilUnload(FossilPort& p) {
  WireClose(p.line.wire);
  p.line.wire = nullptr;
}
