#include "platform/pc/uart16550.h"

#include <algorithm>
#include <new>

#include "platform/pc/machine.h"
#include "platform/host/wire.h"

namespace {

// Register offsets.
constexpr uint16_t kRbrThr = 0, kIer = 1, kIirFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6,
                   kScr = 7;

constexpr uint8_t kIerRda = 0x01, kIerThre = 0x02, kIerRls = 0x04, kIerMsi = 0x08;
constexpr uint8_t kLcrBreak = 0x40, kLcrDlab = 0x80;
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08, kMcrLoop = 0x10;
constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrErrors = 0x1E, kLsrThre = 0x20, kLsrTemt = 0x40;
constexpr uint8_t kMsrDeltas = 0x0F, kMsrTeri = 0x04, kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40,
                  kMsrDcd = 0x80;
constexpr uint8_t kFcrEnable = 0x01, kFcrClearRx = 0x02, kFcrClearTx = 0x04;

// IIR source ids (bits 3..0).
constexpr uint8_t kIirNone = 0x01, kIirRls = 0x06, kIirRda = 0x04, kIirTimeout = 0x0C,
                  kIirThre = 0x02, kIirMsi = 0x00;

constexpr int kFifoSize = 16;
constexpr uint8_t kRxTriggers[4] = {1, 4, 8, 14};

// A byte that follows its predecessor within this much of the machine's time (or one
// character time, when that is longer) starts where that one ended: a program that answers
// a transmitter-empty interrupt a little late (or a machine that looks a little late) still
// keeps the line busy, and the line never runs faster than its speed.
constexpr int64_t kCatchUpNs = 1000000;
// A program refilling the transmitter from its THR-empty interrupt keeps the line's pace
// as long as it refills within the catch-up allowance, so the machine may look this much
// after the FIFO ran empty: one wake serves several characters.
constexpr int64_t kRefillLookNs = kCatchUpNs * 3 / 4;
// A received byte that finds no room waits this long (and at least one character time)
// for the program to read before it overruns; a late look by the machine is not a slow
// driver.
constexpr int64_t kHoldBeforeOverrunNs = 2000000;

}  // namespace

struct Uart16550 {
  UartConfig config;
  Wire* wire = nullptr;

  // Registers with the datasheet's names.
  uint8_t ier = 0, lcr = 0, mcr = 0, lsr = kLsrThre | kLsrTemt, msr = 0, scr = 0, fcr = 0;
  uint16_t divisorLatch = 3;
  uint8_t iir = kIirNone;  // as last computed by UartUpdateIrq

  // Receive queue: the RBR alone (capacity 1) or the RX FIFO. rbrLast is returned by a
  // read with nothing received (character mode keeps the last byte).
  uint8_t rxFifo[kFifoSize] = {};
  int rxHead = 0, rxCount = 0;
  uint8_t rbrLast = 0;
  // The receive shift register: a byte on its way in, finishing at rsrDoneNs.
  bool rsrBusy = false;
  uint8_t rsr = 0;
  int64_t rsrDoneNs = 0;
  int64_t rxLineNs = 0;        // when the receiver's last byte finished
  int64_t rxHoldSinceNs = -1;  // a finished byte has been waiting for room since then
  // Character time-out: restarted by every byte received and every RBR read.
  int64_t rxTimeoutFromNs = 0;
  bool timeoutPending = false;

  // Transmit queue: THR alone (capacity 1) or the TX FIFO, then the shift register.
  uint8_t txFifo[kFifoSize] = {};
  int txHead = 0, txCount = 0;
  bool tsrBusy = false;
  uint8_t tsr = 0;
  int64_t tsrDoneNs = 0;
  int64_t txLineNs = 0;    // when the transmitter's last byte finished
  bool txStalled = false;  // the shift register's byte waited for room on the wire
  // Pending THR-empty interrupt, kept apart from LSR.THRE because reading IIR clears it.
  bool thrPending = false;

  bool intr = false;     // the chip's INTR output
  bool irqLine = false;  // what this card drives onto its IRQ line
  uint8_t shownSource = kIirNone;
  int64_t dtrLowSinceNs = -1;
  int64_t nowNs = 0;
};

namespace {

// IRQ lines driven high per IRQ by all UARTs, so two cards on one line do not fight.
int irqDrivers[16] = {};

bool FifoMode(const Uart16550& u) {
  return u.config.variant == UartVariant::Uart16550A && (u.fcr & kFcrEnable);
}

bool Loopback(const Uart16550& u) {
  return u.mcr & kMcrLoop;
}

// When the next byte starts on a line whose last byte ended at lineNs.
int64_t LineStart(int64_t lineNs, int64_t nowNs, int64_t charNs) {
  return nowNs - lineNs <= std::max(kCatchUpNs, charNs) ? lineNs : nowNs;
}

int RxCapacity(const Uart16550& u) {
  return FifoMode(u) ? kFifoSize : 1;
}
int TxCapacity(const Uart16550& u) {
  return FifoMode(u) ? kFifoSize : 1;
}

// One character time at a divisor for the frame in LCR, in nanoseconds.
int64_t FrameNs(const Uart16550& u, int64_t divisor) {
  const int dataBits = 5 + (u.lcr & 0x03);
  const int parityBits = (u.lcr & 0x08) ? 1 : 0;
  // Stop bits in halves: 1, or 1.5 with 5 data bits, else 2.
  const int stopHalves = (u.lcr & 0x04) ? (dataBits == 5 ? 3 : 4) : 2;
  const int frameHalves = 2 * (1 + dataBits + parityBits) + stopHalves;
  return frameHalves * divisor * 1000000000LL / (2 * 115200LL);
}

// One character time from the divisor and the frame in LCR, in nanoseconds. Divisor 0
// is taken as 1, as the driver reads it back (115200 bits a second).
int64_t CharacterNs(const Uart16550& u) {
  if (u.config.nopace) return 0;
  return FrameNs(u, u.divisorLatch == 0 ? 1 : u.divisorLatch);
}

// The receiver never runs faster than the card can: without pacing, bytes still come in at
// its highest speed (divisor 1). Were they all there at once, a driver's interrupt routine
// would find the FIFO filled again at every read and never return to the program.
int64_t ReceiveCharacterNs(const Uart16550& u) {
  return u.config.nopace ? FrameNs(u, 1) : CharacterNs(u);
}

// The modem inputs as the card sees them: from the wire, or from MCR in loop-back.
uint8_t ModemInputs(const Uart16550& u) {
  if (Loopback(u)) {
    uint8_t m = 0;
    if (u.mcr & kMcrRts) m |= kMsrCts;
    if (u.mcr & kMcrDtr) m |= kMsrDsr;
    if (u.mcr & kMcrOut1) m |= kMsrRi;
    if (u.mcr & kMcrOut2) m |= kMsrDcd;
    return m;
  }
  if (u.wire != nullptr && WireConnected(u.wire)) return kMsrDcd | kMsrDsr | kMsrCts;
  return 0;
}

void DriveIrq(Uart16550& u, bool level) {
  if (level == u.irqLine) return;
  u.irqLine = level;
  const uint8_t irq = u.config.irq & 15;
  const int before = irqDrivers[irq];
  irqDrivers[irq] += level ? 1 : -1;
  if ((before == 0) != (irqDrivers[irq] == 0)) MachineSetIrq(irq, irqDrivers[irq] > 0);
}

// Decides IIR from the pending sources in their priority order, and the IRQ line from
// INTR and OUT2. Every change of state comes through here.
void UartUpdateIrq(Uart16550& u) {
  uint8_t source = kIirNone;
  const bool fifo = FifoMode(u);
  const bool dataReady = fifo ? u.rxCount >= kRxTriggers[u.fcr >> 6] : (u.lsr & kLsrDr) != 0;
  if ((u.ier & kIerRls) && (u.lsr & kLsrErrors))
    source = kIirRls;
  else if ((u.ier & kIerRda) && dataReady)
    source = kIirRda;
  else if ((u.ier & kIerRda) && fifo && u.timeoutPending)
    source = kIirTimeout;
  else if ((u.ier & kIerThre) && u.thrPending)
    source = kIirThre;
  else if ((u.ier & kIerMsi) && (u.msr & kMsrDeltas))
    source = kIirMsi;

  uint8_t fifoBits = 0;
  if (u.config.variant == UartVariant::Uart16550A && (u.fcr & kFcrEnable)) fifoBits = 0xC0;
  if (u.config.variant == UartVariant::Uart16550 && (u.fcr & kFcrEnable)) fifoBits = 0x80;
  u.iir = uint8_t(source | fifoBits);

  const bool intr = source != kIirNone;
  // The 8250 lets INTR fall for a moment when the shown source clears while another is
  // pending, which gives an edge-triggered PIC a fresh request.
  const bool pulse =
      u.config.variant == UartVariant::Uart8250B && intr && u.intr && source != u.shownSource;
  u.intr = intr;
  u.shownSource = source;
  // On a PC card OUT2 gates the IRQ driver; in loop-back the OUT2 pin is forced inactive.
  const bool line = intr && (u.mcr & kMcrOut2) && !Loopback(u);
  if (pulse && line && u.irqLine) DriveIrq(u, false);
  DriveIrq(u, line);
}

// New modem inputs: the delta bits record every change until MSR is read.
void UpdateModemStatus(Uart16550& u) {
  const uint8_t inputs = ModemInputs(u);
  const uint8_t old = u.msr & 0xF0;
  if (inputs == old) return;
  uint8_t deltas = u.msr & kMsrDeltas;
  const uint8_t changed = inputs ^ old;
  if (changed & kMsrCts) deltas |= 0x01;
  if (changed & kMsrDsr) deltas |= 0x02;
  if ((old & kMsrRi) && !(inputs & kMsrRi)) deltas |= kMsrTeri;
  if (changed & kMsrDcd) deltas |= 0x08;
  u.msr = uint8_t(inputs | deltas);
  MachineNoteActivity();
}

void UpdateTransmitStatus(Uart16550& u) {
  u.lsr &= uint8_t(~(kLsrThre | kLsrTemt));
  if (u.txCount == 0) u.lsr |= kLsrThre;
  if (u.txCount == 0 && !u.tsrBusy) u.lsr |= kLsrTemt;
}

void ClearRx(Uart16550& u) {
  u.rxHead = u.rxCount = 0;
  u.lsr &= uint8_t(~kLsrDr);
  u.timeoutPending = false;
}

void ClearTx(Uart16550& u) {
  u.txHead = u.txCount = 0;
  u.thrPending = true;
  UpdateTransmitStatus(u);
}

// Moves the next queued byte into the idle shift register, starting no earlier than the
// last byte finished and no later than now (within the catch-up allowance). A byte that
// was already queued when the last one finished (backToBack) starts right then, however
// long ago the machine last looked.
void LoadShiftRegister(Uart16550& u, bool backToBack = false) {
  if (u.tsrBusy || u.txCount == 0) return;
  u.tsr = u.txFifo[u.txHead];
  u.txHead = (u.txHead + 1) % kFifoSize;
  --u.txCount;
  u.tsrBusy = true;
  const int64_t charNs = CharacterNs(u);
  u.tsrDoneNs = (backToBack ? u.txLineNs : LineStart(u.txLineNs, u.nowNs, charNs)) + charNs;
  if (u.txCount == 0) u.thrPending = true;  // THR (or the TX FIFO) just became empty
  UpdateTransmitStatus(u);
  MachineNoteActivity();
}

void StoreReceived(Uart16550& u, uint8_t byte) {
  if (u.rxCount < RxCapacity(u)) {
    u.rxFifo[(u.rxHead + u.rxCount) % kFifoSize] = byte;
    ++u.rxCount;
  } else if (!FifoMode(u)) {
    u.rxFifo[u.rxHead] = byte;  // character mode: the new byte replaces the unread one
    u.lsr |= kLsrOe;
  } else {
    u.lsr |= kLsrOe;  // FIFO mode: the FIFO is kept, the new byte is lost
  }
  u.lsr |= kLsrDr;
  u.rxTimeoutFromNs = u.nowNs;
  u.timeoutPending = false;
  MachineNoteActivity();
}

// The shift register finished a byte: out on the wire, or round to the receiver in
// loop-back. False when the wire cannot take it yet (the line stalls).
bool FinishTransmit(Uart16550& u) {
  if (Loopback(u)) {
    StoreReceived(u, u.tsr);
  } else if (u.wire != nullptr && WireConnected(u.wire) && WireIsClaimedBy(u.wire, &u)) {
    if (!WireCanSend(u.wire)) {
      u.txStalled = true;
      return false;
    }
    if (!(u.lcr & kLcrBreak)) WireSend(u.wire, u.tsr);
    // Nothing queued and no THR-empty interrupt to refill it: the line falls quiet.
    if (u.txCount == 0 && !(u.ier & kIerThre)) WirePush(u.wire);
  }
  u.tsrBusy = false;
  // A byte held for room on the wire left when the room came.
  u.txLineNs = u.txStalled ? u.nowNs : u.tsrDoneNs;
  u.txStalled = false;
  UpdateTransmitStatus(u);
  MachineNoteActivity();
  return true;
}

void AdvanceTransmitter(Uart16550& u) {
  LoadShiftRegister(u);
  while (u.tsrBusy && u.tsrDoneNs <= u.nowNs) {
    if (!FinishTransmit(u)) break;
    LoadShiftRegister(u, true);
  }
}

// Bytes from the wire enter one character time apart. A finished byte that finds no room
// waits for the program; only a program that leaves it unread too long loses data.
void AdvanceReceiver(Uart16550& u) {
  const int64_t charNs = ReceiveCharacterNs(u);
  for (;;) {
    if (!u.rsrBusy) {
      if (Loopback(u) || u.wire == nullptr || !WireIsClaimedBy(u.wire, &u) ||
          WireAvailable(u.wire) == 0)
        return;
      u.rsr = WireTake(u.wire);
      u.rsrBusy = true;
      u.rsrDoneNs = LineStart(u.rxLineNs, u.nowNs, charNs) + charNs;
    }
    if (u.rsrDoneNs > u.nowNs) return;
    if (u.rxCount >= RxCapacity(u)) {
      if (u.rxHoldSinceNs < 0) u.rxHoldSinceNs = u.nowNs;
      if (u.nowNs - u.rxHoldSinceNs < std::max(kHoldBeforeOverrunNs, charNs)) return;
    }
    u.rxHoldSinceNs = -1;
    StoreReceived(u, u.rsr);
    u.rsrBusy = false;
    u.rxLineNs = u.rsrDoneNs;
    // Character mode holds one byte: the next one waits for the next look.
    if (!FifoMode(u)) return;
  }
}

void AdvanceTimeout(Uart16550& u) {
  if (!FifoMode(u) || u.rxCount == 0 || u.timeoutPending) return;
  if (u.nowNs - u.rxTimeoutFromNs >= 4 * ReceiveCharacterNs(u)) {
    u.timeoutPending = true;
    MachineNoteActivity();
  }
}

// DTR held low hangs up a connection the module opened itself.
void AdvanceDtr(Uart16550& u) {
  const bool dtrLow = !(u.mcr & kMcrDtr) && !Loopback(u);
  if (!dtrLow) {
    u.dtrLowSinceNs = -1;
    return;
  }
  if (u.dtrLowSinceNs < 0) u.dtrLowSinceNs = u.nowNs;
  if (u.wire != nullptr && WireOwnsConnection(u.wire) && WireConnected(u.wire) &&
      u.nowNs - u.dtrLowSinceNs >= kUartDtrHangUpUs * 1000)
    WireHangUp(u.wire);
}

void Advance(void* context, int64_t nowUs) {
  auto& u = *static_cast<Uart16550*>(context);
  const int64_t nowNs = nowUs * 1000;
  if (nowNs < u.nowNs) {  // the clock was replaced: start the line afresh
    u.txLineNs = u.rxLineNs = u.rxTimeoutFromNs = nowNs;
    if (u.tsrBusy) u.tsrDoneNs = nowNs;
    if (u.rsrBusy) u.rsrDoneNs = nowNs;
    u.rxHoldSinceNs = -1;
  }
  u.nowNs = nowNs;
  if (u.wire != nullptr) WirePoll(u.wire, nowUs);
  AdvanceTransmitter(u);
  if (u.wire != nullptr && WirePendingOutput(u.wire) > 0) WirePoll(u.wire, nowUs);
  AdvanceReceiver(u);
  AdvanceTimeout(u);
  AdvanceDtr(u);
  UpdateModemStatus(u);
  UartUpdateIrq(u);
}

uint8_t ReadRbr(Uart16550& u) {
  uint8_t byte = FifoMode(u) ? 0 : u.rbrLast;
  if (u.rxCount > 0) {
    byte = u.rxFifo[u.rxHead];
    u.rxHead = (u.rxHead + 1) % kFifoSize;
    --u.rxCount;
    MachineNoteActivity();
  }
  u.rbrLast = byte;
  if (u.rxCount == 0) u.lsr &= uint8_t(~kLsrDr);
  u.rxTimeoutFromNs = u.nowNs;
  u.timeoutPending = false;
  return byte;
}

uint8_t Read(void* context, uint16_t offset) {
  auto& u = *static_cast<Uart16550*>(context);
  uint8_t value = 0xFF;
  const bool dlab = u.lcr & kLcrDlab;
  switch (offset) {
    case kRbrThr:
      value = dlab ? uint8_t(u.divisorLatch) : ReadRbr(u);
      break;
    case kIer:
      value = dlab ? uint8_t(u.divisorLatch >> 8) : u.ier;
      break;
    case kIirFcr:
      value = u.iir;
      // Reading IIR while it shows THR empty clears that interrupt (not a higher one).
      if ((u.iir & 0x0F) == kIirThre) {
        u.thrPending = false;
        MachineNoteActivity();
      }
      break;
    case kLcr:
      value = u.lcr;
      break;
    case kMcr:
      value = u.mcr;
      break;
    case kLsr:
      value = u.lsr;
      if (u.lsr & kLsrErrors) MachineNoteActivity();
      u.lsr &= uint8_t(~kLsrErrors);
      break;
    case kMsr:
      value = u.msr;
      if (u.msr & kMsrDeltas) MachineNoteActivity();
      u.msr &= uint8_t(~kMsrDeltas);
      break;
    case kScr:
      value = u.config.variant == UartVariant::Uart8250B ? 0xFF : u.scr;
      break;
    default:
      break;
  }
  UartUpdateIrq(u);
  return value;
}

// A program that sends through the chip or enables its interrupts drives the UART itself,
// and takes the wire from a resident FOSSIL driver.
void TakeWire(Uart16550& u) {
  if (u.wire != nullptr) WireClaim(u.wire, &u);
}

void WriteThr(Uart16550& u, uint8_t value) {
  TakeWire(u);
  if (u.txCount < TxCapacity(u)) {
    u.txFifo[(u.txHead + u.txCount) % kFifoSize] = value;
    ++u.txCount;
  } else if (!FifoMode(u)) {
    u.txFifo[u.txHead] = value;  // THR overwritten before it moved on
  }                              // a full TX FIFO ignores the write
  u.thrPending = false;
  UpdateTransmitStatus(u);
  LoadShiftRegister(u);
}

void WriteFcr(Uart16550& u, uint8_t value) {
  if (u.config.variant == UartVariant::Uart8250B || u.config.variant == UartVariant::Uart16450)
    return;
  if ((value ^ u.fcr) & kFcrEnable) {
    // Switching the FIFOs on or off empties both.
    ClearRx(u);
    ClearTx(u);
  }
  if (!(value & kFcrEnable)) {
    u.fcr = 0;
    return;
  }
  if (value & kFcrClearRx) ClearRx(u);
  if (value & kFcrClearTx) ClearTx(u);
  u.fcr = uint8_t(value & 0xC1);  // the clear bits clear themselves; DMA mode is not visible
}

void Write(void* context, uint16_t offset, uint8_t value) {
  auto& u = *static_cast<Uart16550*>(context);
  const bool dlab = u.lcr & kLcrDlab;
  switch (offset) {
    case kRbrThr:
      if (dlab)
        u.divisorLatch = uint16_t((u.divisorLatch & 0xFF00) | value);
      else
        WriteThr(u, value);
      break;
    case kIer:
      if (dlab) {
        u.divisorLatch = uint16_t((u.divisorLatch & 0x00FF) | (value << 8));
      } else {
        u.ier = value & 0x0F;
        if (u.ier != 0) TakeWire(u);
        // Software relies on this: enabling THR empty while THR is empty raises it at once.
        if ((u.ier & kIerThre) && (u.lsr & kLsrThre)) u.thrPending = true;
        // The driver stops the THR-empty interrupt once it has nothing more to send: what
        // the wire gathered leaves now (the last byte may have left the shift register first).
        if (!(u.ier & kIerThre) && u.txCount == 0 && !u.tsrBusy && u.wire != nullptr)
          WirePush(u.wire);
      }
      break;
    case kIirFcr:
      WriteFcr(u, value);
      break;
    case kLcr:
      u.lcr = value;
      break;
    case kMcr:
      u.mcr = value & 0x1F;
      UpdateModemStatus(u);
      AdvanceDtr(u);
      break;
    case kScr:
      if (u.config.variant != UartVariant::Uart8250B) u.scr = value;
      break;
    default:  // LSR and MSR writes have no function
      break;
  }
  MachineNoteActivity();
  UartUpdateIrq(u);
}

int IdleFds(void* context, IdleWatch* watches, int room) {
  auto& u = *static_cast<Uart16550*>(context);
  return u.wire != nullptr ? WireIdleFds(u.wire, watches, room) : 0;
}

// The shift register holds a finished byte that the wire cannot take yet (the caller
// stopped reading): only room on the wire moves it, not time.
bool TransmitStalled(const Uart16550& u, int64_t nowNs) {
  return u.tsrBusy && u.tsrDoneNs <= nowNs && !Loopback(u) && u.wire != nullptr &&
         WireConnected(u.wire) && WireIsClaimedBy(u.wire, &u) && !WireCanSend(u.wire);
}

int64_t UntilUs(int64_t atNs, int64_t nowNs) {
  return atNs <= nowNs ? 0 : (atNs - nowNs + 999) / 1000;
}

int64_t NextEventUs(void* context, int64_t nowUs) {
  auto& u = *static_cast<Uart16550*>(context);
  const int64_t nowNs = nowUs * 1000;
  int64_t next = -1;
  auto consider = [&next](int64_t us) {
    if (us >= 0 && (next < 0 || us < next)) next = us;
  };
  // The program sees the transmitter change when its FIFO runs empty (the last queued byte
  // enters the shift register) or, with nothing queued, when the last byte is out; the
  // bytes in between leave at their times when the machine next looks.
  if (u.tsrBusy && !TransmitStalled(u, nowNs)) {
    int64_t drainedNs = u.tsrDoneNs;
    if (u.txCount > 0) drainedNs += int64_t(u.txCount - 1) * CharacterNs(u);
    if (u.txCount > 0 && (u.ier & kIerThre)) drainedNs += kRefillLookNs;
    consider(UntilUs(drainedNs, nowNs));
  }
  if (u.rsrBusy) {
    int64_t at = u.rsrDoneNs;
    if (u.rxHoldSinceNs >= 0)
      at = u.rxHoldSinceNs + std::max(kHoldBeforeOverrunNs, ReceiveCharacterNs(u));
    consider(UntilUs(at, nowNs));
  } else if (u.wire != nullptr && WireIsClaimedBy(u.wire, &u) && WireAvailable(u.wire) > 0 &&
             !Loopback(u)) {
    consider(0);
  }
  if (FifoMode(u) && u.rxCount > 0 && !u.timeoutPending)
    consider(UntilUs(u.rxTimeoutFromNs + 4 * ReceiveCharacterNs(u), nowNs));
  if (u.dtrLowSinceNs >= 0 && u.wire != nullptr && WireOwnsConnection(u.wire) &&
      WireConnected(u.wire))
    consider(UntilUs(u.dtrLowSinceNs + kUartDtrHangUpUs * 1000, nowNs));
  if (u.wire != nullptr) consider(WireNextWriteUs(u.wire, nowUs));
  return next;
}

void Release(void* context) {
  auto* u = static_cast<Uart16550*>(context);
  DriveIrq(*u, false);
  WireClose(u->wire);
  delete u;
}

}  // namespace

Uart16550* UartAttach(const UartConfig& config, Wire* wire) {
  auto* u = new (std::nothrow) Uart16550{};
  if (u == nullptr) return nullptr;
  u->config = config;
  u->wire = wire;
  const int32_t baud = config.baud > 0 ? config.baud : 38400;
  u->divisorLatch = uint16_t(std::max<int32_t>(1, 115200 / baud));
  u->lcr = 0x03;
  u->mcr = kMcrDtr | kMcrRts | kMcrOut2;
  if (config.variant == UartVariant::Uart16550A || config.variant == UartVariant::Uart16550)
    u->fcr = 0x81;
  u->nowNs = MachineNowUs() * 1000;
  u->txLineNs = u->rxLineNs = u->rxTimeoutFromNs = u->nowNs;
  u->msr = ModemInputs(*u);  // the inputs as found, no changes recorded yet
  if (wire != nullptr && WireIsClaimedBy(wire, nullptr)) WireClaim(wire, u);
  UpdateTransmitStatus(*u);
  UartUpdateIrq(*u);

  MachineDevice device;
  device.context = u;
  device.firstPort = config.base;
  device.portCount = 8;
  device.read = Read;
  device.write = Write;
  device.advance = Advance;
  device.idleFds = IdleFds;
  device.nextEventUs = NextEventUs;
  device.release = Release;
  MachineAddDevice(device);
  return u;
}

Wire* UartWire(Uart16550* uart) {
  return uart->wire;
}
