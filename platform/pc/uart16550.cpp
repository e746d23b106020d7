#include "platform/pc/uart16550.h"

#include <algorithm>

#include "platform/host/wire.h"
#include "platform/pc/serial_line.h"
#include "platform/pc/uart_registers.h"

namespace {

constexpr int kFifoSize = 16;
// The receive trigger levels by FCR bits 7-6.
constexpr uint8_t kRxTriggers[4] = {1, 4, 8, 14};
// What a register offset or bus read finds where nothing drives the bus (an 8250's
// missing scratch register).
constexpr uint8_t kUndriven = 0xFF;

// A program refilling the transmitter from its THR-empty interrupt keeps the line's pace
// as long as it refills within the line's catch-up allowance, so the machine may look this
// much after the FIFO ran empty: one wake serves several characters.
constexpr int64_t kRefillLookNs = kSerialCatchUpNs * 3 / 4;
// Once its answers have kept the line busy for a FIFO's worth of characters the program is
// streaming: the machine then looks only this long after the FIFO ran empty, and a byte
// that answers the THR-empty interrupt follows the line's last one however late in that
// span the machine looked (the program answered at once in its own time; only the machine
// was late). One wake then serves a few milliseconds of the line.
constexpr int64_t kStreamLookNs = 3000000;
// An answer comes within this much of the machine's time after the IIR read that showed
// the THR-empty interrupt: the few steps of an interrupt routine.
constexpr int64_t kAnswerWithinNs = 100000;
// A received byte that finds no room waits this long (and at least one character time)
// for the program to read before it overruns; a late look by the machine is not a slow
// driver.
constexpr int64_t kHoldBeforeOverrunNs = 2000000;

}  // namespace

namespace {

bool FifoMode(const Uart16550& u) {
  return u.config.variant == UartVariant::Uart16550A && (u.fcr & kFcrEnable);
}

bool Loopback(const Uart16550& u) {
  return u.mcr & kMcrLoop;
}

// The FIFOs hold 16 bytes each in FIFO mode, one (RBR, THR) otherwise; a byte that finds
// the RBR full replaces the unread one, one that finds the RX FIFO full is lost.
void SetQueueSizes(Uart16550& u) {
  const bool fifo = FifoMode(u);
  u.line.received.capacity = fifo ? kFifoSize : 1;
  u.txFifo.capacity = fifo ? kFifoSize : 1;
  u.line.overrun = fifo ? SerialOverrun::LoseNew : SerialOverrun::ReplaceNewest;
}

// The line's speed and frame as the divisor latch and LCR set them (divisor 0 runs as 1,
// as the driver reads it back: 115200 bits a second).
void SetLineSpeed(Uart16550& u) {
  u.line.divisor = u.divisorLatch;
  u.line.frame = u.lcr;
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
  if (SerialConnected(u.line)) return kMsrDcd | kMsrDsr | kMsrCts;
  return 0;
}

void DriveIrq(Uart16550& u, bool level) {
  if (level == u.irqDriven) return;
  u.irqDriven = level;
  IrqLineSet(u.irq, level);
}

// Decides IIR from the pending sources in their priority order, and the IRQ line from
// INTR and OUT2. Every change of state comes through here.
void UartUpdateIrq(Uart16550& u) {
  uint8_t source = kIirNone;
  const bool fifo = FifoMode(u);
  const bool dataReady = fifo ? u.line.received.count >= kRxTriggers[u.fcr >> kFcrTriggerShift]
                              : (u.lsr & kLsrDr) != 0;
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
  if (u.config.variant == UartVariant::Uart16550A && (u.fcr & kFcrEnable)) fifoBits = kIirFifoBits;
  if (u.config.variant == UartVariant::Uart16550 && (u.fcr & kFcrEnable))
    fifoBits = kIirFifoUnusable;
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
  if (pulse && line && u.irqDriven) DriveIrq(u, false);
  DriveIrq(u, line);
}

// New modem inputs: the delta bits record every change until MSR is read.
void UpdateModemStatus(Uart16550& u) {
  const uint8_t inputs = ModemInputs(u);
  const uint8_t old = u.msr & kMsrInputs;
  if (inputs == old) return;
  uint8_t deltas = u.msr & kMsrDeltas;
  const uint8_t changed = inputs ^ old;
  if (changed & kMsrCts) deltas |= kMsrDcts;
  if (changed & kMsrDsr) deltas |= kMsrDdsr;
  if ((old & kMsrRi) && !(inputs & kMsrRi)) deltas |= kMsrTeri;
  if (changed & kMsrDcd) deltas |= kMsrDdcd;
  u.msr = uint8_t(inputs | deltas);
  ++u.changes;
}

void UpdateTransmitStatus(Uart16550& u) {
  u.lsr &= uint8_t(~(kLsrThre | kLsrTemt));
  if (u.txFifo.count == 0) u.lsr |= kLsrThre;
  if (u.txFifo.count == 0 && !u.line.txBusy) u.lsr |= kLsrTemt;
}

void ClearRx(Uart16550& u) {
  SerialRingClear(u.line.received);
  u.lsr &= uint8_t(~kLsrDr);
  u.timeoutPending = false;
}

void ClearTx(Uart16550& u) {
  SerialRingClear(u.txFifo);
  u.thrPending = true;
  UpdateTransmitStatus(u);
}

bool Streaming(const Uart16550& u) {
  return u.answeredRun >= kFifoSize;
}

// Moves the next queued byte into the idle shift register, starting no earlier than the
// last byte finished and no later than now (within the catch-up allowance, or lateNs). A
// byte that was already queued when the last one finished (kSerialBackToBack) starts
// right then, however long ago the machine last looked.
void LoadShiftRegister(Uart16550& u, int64_t lateNs = 0) {
  if (u.line.txBusy || u.txFifo.count == 0) return;
  SerialTransmitBegin(u.line, SerialRingPop(u.txFifo), lateNs);
  if (u.txFifo.count == 0) u.thrPending = true;  // THR (or the TX FIFO) just became empty
  UpdateTransmitStatus(u);
  ++u.changes;
}

void StoreReceived(Uart16550& u, uint8_t byte) {
  SerialStore(u.line, byte);
  if (u.line.overrunSeen) u.lsr |= kLsrOe;
  u.line.overrunSeen = false;
  u.lsr |= kLsrDr;
  u.rxTimeoutFromNs = u.line.nowNs;
  u.timeoutPending = false;
  ++u.changes;
}

// The shift register finished a byte: out on the wire, or round to the receiver in
// loop-back. False when the wire cannot take it yet (the line stalls).
bool FinishTransmit(Uart16550& u) {
  if (Loopback(u)) {
    StoreReceived(u, u.line.txByte);
    SerialTransmitLoopBack(u.line);
  } else {
    const bool held = SerialHoldsWire(u.line);
    if (!SerialTransmitFinish(u.line, u.lcr & kLcrBreak)) return false;
    // Nothing queued and no THR-empty interrupt to refill it: the line falls quiet.
    if (held && u.txFifo.count == 0 && !(u.ier & kIerThre)) WirePush(u.line.wire);
  }
  UpdateTransmitStatus(u);
  ++u.changes;
  return true;
}

void AdvanceTransmitter(Uart16550& u) {
  LoadShiftRegister(u);
  while (SerialTransmitDue(u.line)) {
    if (!FinishTransmit(u)) break;
    LoadShiftRegister(u, kSerialBackToBack);
  }
}

// True while bytes from the wire reach the receiver (not in loop-back, and only while
// the UART has the wire).
bool Listening(const Uart16550& u) {
  return !Loopback(u) && u.line.wire != nullptr && WireIsClaimedBy(u.line.wire, &u);
}

// Bytes from the wire enter one character time apart. A finished byte that finds no room
// waits for the program; only a program that leaves it unread too long loses data.
void AdvanceReceiver(Uart16550& u) {
  uint8_t byte = 0;
  while (SerialReceiveNext(u.line, Listening(u), byte)) {
    StoreReceived(u, byte);
    // Character mode holds one byte: the next one waits for the next look.
    if (!FifoMode(u)) return;
  }
}

void AdvanceTimeout(Uart16550& u) {
  if (!FifoMode(u) || u.line.received.count == 0 || u.timeoutPending) return;
  if (u.line.nowNs - u.rxTimeoutFromNs >= 4 * SerialReceiveCharacterNs(u.line)) {
    u.timeoutPending = true;
    ++u.changes;
  }
}

// DTR held low hangs up a connection the module opened itself.
// In loop-back the DTR pin is forced inactive, which the far side does not see as a drop.
void AdvanceDtr(Uart16550& u) {
  SerialSetDtr(u.line, (u.mcr & kMcrDtr) || Loopback(u));
}

// True when the line has more to do at its present time: a finished byte on its way out
// (it may wait for room on the wire), or a byte on its way in that could move on now.
bool WorkLeftNow(const Uart16550& u) {
  const SerialLine& line = u.line;
  if (SerialTransmitDue(line)) return true;
  if (line.rxBusy) return line.rxDoneNs <= line.nowNs && !SerialRingFull(line.received);
  return Listening(u) && WireAvailable(line.wire) > 0;
}

}  // namespace

void UartAdvance(Uart16550& u, int64_t nowUs) {
  Wire* wire = u.line.wire;
  // The machine looks far more often than time moves (after every port access): a look at
  // the same time with nothing stirred since costs nothing.
  if (nowUs * 1000 == u.line.nowNs && !u.stirred &&
      (wire == nullptr || WireChanges(wire) == u.wireChanges))
    return;
  // The clock was replaced: the time-out starts afresh with the line.
  if (SerialLineLook(u.line, nowUs)) u.rxTimeoutFromNs = u.line.nowNs;
  if (wire != nullptr) WirePoll(wire, nowUs);
  AdvanceTransmitter(u);
  if (wire != nullptr && WirePendingOutput(wire) > 0) WirePoll(wire, nowUs);
  AdvanceReceiver(u);
  AdvanceTimeout(u);
  AdvanceDtr(u);
  UpdateModemStatus(u);
  UartUpdateIrq(u);
  u.stirred = WorkLeftNow(u);
  if (wire != nullptr) u.wireChanges = WireChanges(wire);
}

namespace {

uint8_t ReadRbr(Uart16550& u) {
  u.stirred = true;  // room for a byte waiting on the line
  uint8_t byte = FifoMode(u) ? 0 : u.rbrLast;
  if (u.line.received.count > 0) {
    byte = SerialRingPop(u.line.received);
    ++u.changes;
  }
  u.rbrLast = byte;
  if (u.line.received.count == 0) u.lsr &= uint8_t(~kLsrDr);
  u.rxTimeoutFromNs = u.line.nowNs;
  u.timeoutPending = false;
  return byte;
}

}  // namespace

uint8_t UartRead(Uart16550& u, uint16_t offset) {
  uint8_t value = kUndriven;
  const bool dlab = u.lcr & kLcrDlab;
  switch (offset) {
    case kUartRbr:
      value = dlab ? uint8_t(u.divisorLatch) : ReadRbr(u);
      break;
    case kUartIer:
      value = dlab ? uint8_t(u.divisorLatch >> 8) : u.ier;
      break;
    case kUartIir:
      value = u.iir;
      // Reading IIR while it shows THR empty clears that interrupt (not a higher one).
      if ((u.iir & kIirSource) == kIirThre) {
        u.thrPending = false;
        u.thrShownAtNs = u.line.nowNs;
        ++u.changes;
      }
      break;
    case kUartLcr:
      value = u.lcr;
      break;
    case kUartMcr:
      value = u.mcr;
      break;
    case kUartLsr:
      value = u.lsr;
      if (u.lsr & kLsrErrors) ++u.changes;
      u.lsr &= uint8_t(~kLsrErrors);
      break;
    case kUartMsr:
      value = u.msr;
      if (u.msr & kMsrDeltas) ++u.changes;
      u.msr &= uint8_t(~kMsrDeltas);
      break;
    case kUartScr:
      value = u.config.variant == UartVariant::Uart8250B ? kUndriven : u.scr;
      break;
    default:
      break;
  }
  UartUpdateIrq(u);
  return value;
}

namespace {

// A program that sends through the chip or enables its interrupts drives the UART itself,
// and takes the wire from a resident FOSSIL driver.
void TakeWire(Uart16550& u) {
  if (u.line.wire != nullptr) WireClaim(u.line.wire, &u);
}

void WriteThr(Uart16550& u, uint8_t value) {
  TakeWire(u);
  const bool answer = u.thrShownAtNs >= 0 && u.line.nowNs - u.thrShownAtNs <= kAnswerWithinNs;
  u.thrShownAtNs = -1;
  if (!SerialRingFull(u.txFifo))
    SerialRingPush(u.txFifo, value);
  else if (!FifoMode(u))
    u.txFifo.bytes[u.txFifo.head] = value;  // THR overwritten before it moved on
  // (a full TX FIFO ignores the write)
  u.thrPending = false;
  UpdateTransmitStatus(u);
  SerialLine& line = u.line;
  if (line.txBusy) {
    u.answeredRun = answer ? u.answeredRun + 1 : 0;
    return;
  }
  const int64_t lineEndNs = line.txLineNs;
  LoadShiftRegister(u, answer ? kStreamLookNs + kSerialCatchUpNs : 0);
  const bool followed = line.txDoneNs - SerialCharacterNs(line) == lineEndNs;
  u.answeredRun = answer && followed ? u.answeredRun + 1 : 0;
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
    SetQueueSizes(u);
    return;
  }
  if (value & kFcrClearRx) ClearRx(u);
  if (value & kFcrClearTx) ClearTx(u);
  u.fcr = uint8_t(value & kFcrKept);  // the clear bits clear themselves; DMA mode is not visible
  SetQueueSizes(u);
}

}  // namespace

void UartWrite(Uart16550& u, uint16_t offset, uint8_t value) {
  const bool dlab = u.lcr & kLcrDlab;
  // Every write but one that leaves IER as it was can move the line (a byte to send, the
  // speed, the FIFOs, the modem lines).
  if (offset != kUartIer || dlab || (value & kIerAll) != u.ier) u.stirred = true;
  switch (offset) {
    case kUartThr:
      if (dlab)
        u.divisorLatch = uint16_t((u.divisorLatch & 0xFF00) | value);  // DLL
      else
        WriteThr(u, value);
      break;
    case kUartIer:
      if (dlab) {
        u.divisorLatch = uint16_t((u.divisorLatch & 0x00FF) | (value << 8));  // DLM
      } else {
        u.ier = value & kIerAll;
        if (u.ier != 0) TakeWire(u);
        // Software relies on this: enabling THR empty while THR is empty raises it at once.
        if ((u.ier & kIerThre) && (u.lsr & kLsrThre)) u.thrPending = true;
        // The driver stops the THR-empty interrupt once it has nothing more to send: what
        // the wire gathered leaves now (the last byte may have left the shift register first).
        if (!(u.ier & kIerThre) && u.txFifo.count == 0 && !u.line.txBusy && u.line.wire != nullptr)
          WirePush(u.line.wire);
      }
      break;
    case kUartFcr:
      WriteFcr(u, value);
      break;
    case kUartLcr:
      u.lcr = value;
      break;
    case kUartMcr:
      u.mcr = value & kMcrAll;
      UpdateModemStatus(u);
      AdvanceDtr(u);
      break;
    case kUartScr:
      if (u.config.variant != UartVariant::Uart8250B) u.scr = value;
      break;
    default:  // LSR and MSR writes have no function
      break;
  }
  SetLineSpeed(u);
  ++u.changes;
  UartUpdateIrq(u);
}

int64_t UartNextEventUs(const Uart16550& u, int64_t nowUs) {
  const int64_t nowNs = nowUs * 1000;
  int64_t next = SerialLineNextEventUs(u.line, Listening(u), nowUs);
  auto consider = [&next](int64_t us) {
    if (us >= 0 && (next < 0 || us < next)) next = us;
  };
  // The program sees the transmitter change when its FIFO runs empty (the last queued byte
  // enters the shift register) or, with nothing queued, when the last byte is out; the
  // bytes in between leave at their times when the machine next looks. A finished byte
  // that the wire cannot take yet (the caller stopped reading) moves on room, not time.
  if (u.line.txBusy && (Loopback(u) || !SerialTransmitStalled(u.line, nowNs))) {
    const int count = u.txFifo.count;
    int64_t drainedNs = u.line.txDoneNs;
    if (count > 0) drainedNs += int64_t(count - 1) * SerialCharacterNs(u.line);
    if (count > 0 && (u.ier & kIerThre)) drainedNs += Streaming(u) ? kStreamLookNs : kRefillLookNs;
    consider(SerialUntilUs(drainedNs, nowNs));
  }
  if (FifoMode(u) && u.line.received.count > 0 && !u.timeoutPending)
    consider(SerialUntilUs(u.rxTimeoutFromNs + 4 * SerialReceiveCharacterNs(u.line), nowNs));
  return next;
}

void UartPowerOff(Uart16550& u) {
  DriveIrq(u, false);
  WireClose(u.line.wire);
  u.line.wire = nullptr;
}

void UartPowerOn(Uart16550& u, const UartConfig& config, Wire* wire, IrqLine irq, int64_t nowUs) {
  u = Uart16550{};
  u.config = config;
  u.irq = irq;
  const int32_t baud = config.baud > 0 ? config.baud : 38400;
  u.divisorLatch = uint16_t(std::max<int32_t>(1, kUartClockHz / baud));
  u.lcr = kLcr8N1;
  u.mcr = kMcrDtr | kMcrRts | kMcrOut2;
  if (config.variant == UartVariant::Uart16550A || config.variant == UartVariant::Uart16550)
    u.fcr = kFcrTrigger8 | kFcrEnable;
  SerialLine& line = u.line;
  SerialLineStart(line, wire, &u, nowUs);
  line.nopace = config.nopace;
  line.receiveAtTopSpeed = true;
  line.clockHz = kUartClockHz;
  line.holdBeforeOverrunNs = kHoldBeforeOverrunNs;
  SetLineSpeed(u);
  SetQueueSizes(u);
  u.rxTimeoutFromNs = line.nowNs;
  u.msr = ModemInputs(u);  // the inputs as found, no changes recorded yet
  if (wire != nullptr && WireIsClaimedBy(wire, nullptr)) WireClaim(wire, &u);
  UpdateTransmitStatus(u);
  UartUpdateIrq(u);
}
