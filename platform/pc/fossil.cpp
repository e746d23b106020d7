#include "platform/pc/fossil.h"

#include <algorithm>
#include <new>

#include "platform/host/program.h"
#include "platform/host/wire.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/machine.h"
#include "platform/pc/serial_line.h"
#include "platform/pc/video.h"

namespace {

constexpr uint8_t kSpecRevision = 5;
constexpr uint8_t kDriverRevision = 1;
constexpr uint8_t kHighestFunction = 0x1B;
constexpr uint16_t kSignature = 0x1954;
constexpr uint16_t kNoPort = 0x00FF;
constexpr int kPorts = 8;
constexpr char kIdString[] = "KragRace resident FOSSIL";
constexpr uint16_t kInfoSize = 19;

// Speed codes of function 00h (bits 7..5) and of the information block's speed byte.
constexpr int32_t kSpeedByCode[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};

// Status bits of functions 00h, 01h and 03h.
// Input never overruns here: when the buffer is full, characters wait on the wire.
constexpr uint8_t kAhInputReady = 0x01, kAhOutputRoom = 0x20, kAhOutputEmpty = 0x40;
constexpr uint8_t kAlAlwaysSet = 0x08, kAlCts = 0x10, kAlDsr = 0x20, kAlDcd = 0x80;

// Function 0Fh bits.
constexpr uint8_t kFlowObeyXoff = 0x01, kFlowSendXoff = 0x08;
constexpr uint8_t kXon = 0x11, kXoff = 0x13, kCtrlC = 0x03, kCtrlK = 0x0B;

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
    if (kSpeedByCode[code] == baud) return code;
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
  uint8_t ah = 0, al = kAlAlwaysSet;
  if (Input(p).count > 0) ah |= kAhInputReady;
  if (!SerialRingFull(p.output)) ah |= kAhOutputRoom;
  if (p.output.count == 0) ah |= kAhOutputEmpty;
  if (Connected(p)) al |= kAlDcd | kAlDsr | kAlCts;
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
    if (!p.line.txBusy) SerialTransmitBegin(p.line, SerialRingFront(p.output), false);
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
    if ((p.flow & kFlowObeyXoff) && (c == kXoff || c == kXon)) {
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
  if ((p.flow & kFlowSendXoff) && !p.xoffSent && count >= kFossilInputSize * 3 / 4) {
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
  return p.line.wire != nullptr ? WireIdleFds(p.line.wire, watches, room) : 0;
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
  p.line.clockHz = kSpeedByCode[r.al() >> 5];
  p.line.frame = r.al() & 0x1F;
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
      r.ax = 0x07FF;  // the line is gone: AH shows the failure, AL nothing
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
  r.ax = kSignature;
  r.setBl(kHighestFunction);
  r.setBh(kSpecRevision);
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
    r.ax = 0xFFFF;
    return;
  }
  r.ax = SerialRingFront(Input(p));
}

void SetFlow(FossilPort& p, Registers& r) {
  p.flow = r.al() & 0x0F;
  if (!(p.flow & kFlowObeyXoff)) p.xoffReceived = false;
}

void ControlCheck(FossilPort& p, Registers& r) {
  p.checkCtrlC = r.al() & 0x01;
  p.transmitterStopped = r.al() & 0x02;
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
  uint8_t block[kInfoSize] = {};
  auto put16 = [&block](int at, uint16_t v) {
    block[at] = uint8_t(v);
    block[at + 1] = uint8_t(v >> 8);
  };
  put16(0, kInfoSize);
  block[2] = kSpecRevision;
  block[3] = kDriverRevision;
  put16(4, 0);  // ID string at kFossilSegment:0000
  put16(6, kFossilSegment);
  if (p != nullptr) {
    put16(8, kFossilInputSize);
    put16(10, uint16_t(kFossilInputSize - Input(*p).count));
    put16(12, kFossilOutputSize);
    put16(14, uint16_t(kFossilOutputSize - p->output.count));
    block[18] = uint8_t((SpeedCode(int32_t(p->line.clockHz)) << 5) | p->line.frame);
  }
  block[16] = kScreenColumns;
  block[17] = kScreenRows;
  const uint16_t n = std::min<uint16_t>(r.cx, kInfoSize);
  for (uint16_t i = 0; i < n; ++i) PokeByte(r.es, uint16_t(r.di + i), block[i]);
  r.ax = n;
}

// Functions that do not need a port: timer, keyboard, screen, reboot.
bool PortlessFunction(Registers& r) {
  switch (r.ah()) {
    case 0x07:
      r.setAl(0x1C);
      r.setAh(18);
      r.dx = 55;
      return true;
    case 0x0D:
      if (!keyWaiting && KeyPressed()) {
        waitingKey = TakeKey();
        keyWaiting = true;
      }
      r.ax = keyWaiting ? waitingKey : 0xFFFF;
      return true;
    case 0x0E:
      while (!KeyAvailable()) IdleWait(55);
      r.ax = keyWaiting ? waitingKey : TakeKey();
      keyWaiting = false;
      return true;
    case 0x11: {
      int left, top, right, bottom;
      VideoGetWindow(left, top, right, bottom);
      VideoGotoXY(r.dx % 256 + 2 - left, (r.dx >> 8) + 2 - top);
      return true;
    }
    case 0x12: {
      int left, top, right, bottom;
      VideoGetWindow(left, top, right, bottom);
      r.dx = uint16_t(((VideoWhereY() + top - 2) << 8) | (VideoWhereX() + left - 2));
      return true;
    }
    case 0x13:  // the local screen has no ANSI interpreter at this level: shown as text
    case 0x15:
      VideoWriteChar(r.al());
      return true;
    case 0x14:  // the watchdog would reboot on carrier loss; a lost carrier ends the visit
      return true;
    case 0x16:  // there is no far code to chain into the timer tick
      r.ax = 0xFFFF;
      return true;
    case 0x17:
      ProgramExit(0);
    default:
      return false;
  }
}

bool PortFunction(FossilPort& p, Registers& r) {
  switch (r.ah()) {
    case 0x00:
      SetSpeed(p, r);
      return true;
    case 0x01:
      TransmitWait(p, r);
      return true;
    case 0x02:
      ReceiveWait(p, r);
      return true;
    case 0x03:
      r.ax = Status(p);
      if (Input(p).count == 0) MachineQuietRead();
      return true;
    case 0x04:
      Initialise(p, r);
      return true;
    case 0x05:
      p.initialised = false;
      return true;
    case 0x06:
      SerialSetDtr(p.line, r.al() & 0x01);
      return true;
    case 0x08:
      FlushOutput(p);
      return true;
    case 0x09:
      ClearOutput(p);
      return true;
    case 0x0A:
      SerialRingClear(Input(p));
      return true;
    case 0x0B:
      TransmitNoWait(p, r);
      return true;
    case 0x0C:
      Peek(p, r);
      return true;
    case 0x0F:
      SetFlow(p, r);
      return true;
    case 0x10:
      ControlCheck(p, r);
      return true;
    case 0x18:
      ReadBlock(p, r);
      return true;
    case 0x19:
      WriteBlock(p, r);
      return true;
    case 0x1A:
      p.breakOn = r.al() & 0x01;
      return true;
    case 0x1B:
      DriverInfo(&p, r);
      return true;
    default:
      return PortlessFunction(r);
  }
}

bool Interrupt14(Registers& r) {
  MachinePump();
  if (r.dx == kNoPort) {
    if (r.ah() == 0x04) {
      r.ax = kSignature;
      r.setBl(kHighestFunction);
      r.setBh(kSpecRevision);
      return true;
    }
    if (r.ah() == 0x1B) {
      DriverInfo(nullptr, r);
      return true;
    }
    if (PortlessFunction(r)) return true;
    return r.ah() <= kHighestFunction;  // port functions do nothing without a port
  }
  FossilPort* p = r.dx < kPorts ? ports[r.dx] : nullptr;
  if (p == nullptr) {
    // Not loaded for this port: only the functions without a port answer.
    if (r.ah() == 0x04 || r.ah() <= 0x03 || r.ah() == 0x1B) return false;
    return PortlessFunction(r);
  }
  if (PortFunction(*p, r)) return true;
  return r.ah() <= kHighestFunction;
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
  line.frame = 0x03;  // 8N1
  line.received.capacity = kFossilInputSize;
  p->output.capacity = kFossilOutputSize;
  ports[config.port] = p;
  if (wire != nullptr) WireClaim(wire, p);  // the resident driver has the hardware

  if (!serviceInstalled) {
    for (size_t i = 0; i < sizeof kIdString; ++i)
      PokeByte(kFossilSegment, uint16_t(i), uint8_t(kIdString[i]));
    MachineSetService(0x14, Interrupt14);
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
