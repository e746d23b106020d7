/*
 * Drives a PC serial port at register level, with one ring buffer for each direction shared
 * between the port operations and an interrupt routine. Opening saves the UART's state, claims a
 * table slot and an interrupt entry, and then activates the interrupt. Received characters pass
 * through ReceiveStep into the input ring, where PortGetChar takes them; PortPutChar fills the
 * output ring, which TransmitNext empties one character at a time. Both paths also apply hardware
 * and XON/XOFF flow control, with its state kept in the port record. Code outside the interrupt
 * routine turns interrupts off where it changes several shared fields or opens the divisor latch.
 * Closing reverses the order: silence the UART, put back the saved state, free the record.
 */
#include "transport/uart_driver.h"

#include <new>

#include "platform/pc/com_ports.h"
#include "platform/pc/machine.h"
#include "platform/pc/uart_registers.h"

namespace {

// Register offsets from the UART's base address.
constexpr uint16_t kRbr = kUartRbr, kThr = kUartThr, kDll = kUartDll, kIer = kUartIer,
                   kDlm = kUartDlm, kIir = kUartIir, kFcr = kUartFcr, kLcr = kUartLcr,
                   kMcr = kUartMcr, kLsr = kUartLsr, kMsr = kUartMsr, kScr = kUartScr;

// The two interrupt controllers.
constexpr uint16_t kMasterCommand = 0x20, kMasterMask = 0x21;
constexpr uint16_t kSlaveCommand = 0xA0, kSlaveMask = 0xA1;
constexpr uint8_t kEndOfInterrupt = 0x20;  // non-specific: ends the level in service
// IRQ 8-15 reach the CPU through the master's IRQ 2, so bit 2 of its mask must be clear for them
// as well.
constexpr uint8_t kCascadeBit = 0x04;

// The transmitter-empty source is left out here; TransmitNext adds it only when it has a character
// to send.
constexpr uint8_t kIerIdle = kIerRda | kIerRls | kIerMsi;
constexpr uint8_t kIerSending = kIerIdle | kIerThre;
// The line errors a character is reported with (a break is not one of them).
constexpr uint8_t kLsrCharacterErrors = kLsrOe | kLsrPe | kLsrFe;
constexpr uint8_t kFifoOn = kFcrEnable, kFifoTrigger14 = kFcrTrigger14 | kFcrEnable,
                  kFifoTrigger8 = kFcrTrigger8 | kFcrEnable, kFifoOff = 0x00;
constexpr uint8_t kScratchPattern = 0xF0;
// The IIR source bits 2-1 (bit 3, the time-out, goes with received data).
constexpr uint8_t kIirSourceBits = 0x06;
// Received data (0x04) and the FIFO time-out (0x0C) both give 2 after masking and shifting, so one
// case serves both.
constexpr int kIirSourceShift = 1;
constexpr uint8_t kIirLineStatusId = kIirRls >> kIirSourceShift,
                  kIirDataId = kIirRda >> kIirSourceShift,
                  kIirTransmitId = kIirThre >> kIirSourceShift;

// The baud rate at divisor 1, and so also the highest rate UartPortSetLine accepts.
constexpr int32_t kClock = kUartClockHz;
constexpr int32_t kLowestBaud = 110;
constexpr uint16_t kSmallestBuffer = 10, kLargestBuffer = 65521;
constexpr int kFirstUartSlot = 1, kLastUartSlot = 8;
// In force from UartPortOpenKeep until UartPortOpen puts the caller's options in their place. It
// includes restoring the UART and dropping DTR on close.
constexpr uint16_t kOpenOptions = 0x0077;

// PortGetLine's wait for the transmitter before it opens the divisor latch.
constexpr int kGetLinePolls = 30000;
// The other waits for the transmitter: long enough for a character at 110 baud, bounded so
// a dead UART cannot hang the program (polls count when machine time stands still).
constexpr int64_t kSendWaitUs = 100000;
constexpr int kSendWaitPolls = 30000;

// Line control values: parity bits for None, Odd, Even, Mark, Space.
constexpr uint8_t kParityBits[5] = {0x00, kLcrParity, kLcrParity | kLcrEvenParity,
                                    kLcrParity | kLcrStickParity, kLcrParityBits};
// Parity by line control bits 3..5.
constexpr uint8_t kParityByBits[8] = {kParityNone, kParityOdd,  kParityNone, kParityEven,
                                      kParityNone, kParityMark, kParityNone, kParitySpace};

// The address table is filled by indexing kComPortWiring up to kComPorts, so the two counts have
// to agree.
static_assert(kComPorts == kComPortCount);

constexpr ComAddress Address(const ComPortWiring& wiring) {
  return {wiring.base, wiring.irq, ComIrqVector(wiring.irq)};
}
// Element 0 is for COM index 2 and element 1 for index 3, since COM indexes count from 0.
constexpr ComAddress kPs2Com34[2] = {Address(kPs2Com3), Address(kPs2Com4)};
constexpr ComAddress kStandardCom34[2] = {Address(kComPortWiring[2]), Address(kComPortWiring[3])};

// Indexed 1 to kInterruptEntries like kEntryRoutines; element 0 is unused. UartPortOpenKeep claims
// an entry and DiscardOpenPort gives it back.
bool entryInUse[kInterruptEntries + 1];

// Parity, data bits and stop bits outside their tables are brought into range: unknown
// parity is None, data bits count modulo 4 from 5, stop bits are 1 or 2.
uint8_t FramingParity(uint8_t parity) {
  return parity <= kParitySpace ? parity : kParityNone;
}
uint8_t FramingDataBits(uint8_t dataBits) {
  // 8 stays 8, 9 wraps to 5, and 4 wraps to 8 because the subtraction is done in int and gives -1.
  return uint8_t(((dataBits - 5) & 3) + 5);
}
uint8_t FramingStopBits(uint8_t stopBits) {
  // 1 and 2 stay as they are; 3 becomes 1 and 0 becomes 2.
  return uint8_t(((stopBits - 1) & 1) + 1);
}

// Polls the line status register until one of `bits` is set, within the send wait limit.
void WaitLineStatus(uint16_t base, uint8_t bits) {
  // Returns nothing, so a caller carries on in the same way whether the bit came or the limit ran
  // out. An 11-bit character at 110 baud takes 100000 microseconds, which is the time limit.
  const int64_t start = MachineNowUs();
  for (int polls = 1; (Inp(base + kLsr) & bits) == 0; ++polls) {
    const int64_t waited = MachineNowUs() - start;
    // The poll limit counts only while the clock has not moved at all; once it moves, elapsed time
    // alone decides.
    if (waited >= kSendWaitUs || (waited == 0 && polls >= kSendWaitPolls)) return;
  }
}

uint16_t PortBase(const ComPort* port) {
  // A record that was never opened has base 0, so saving and restoring can also work from its COM
  // index alone. The modulo keeps the index inside the table.
  return port->base != 0 ? port->base : ComAddressTable[port->comIndex % kComPorts].base;
}

// Writes a byte straight to the transmit holding register once it is empty.
void SendDirect(ComPort* port, uint8_t ch) {
  // Only the transmit interrupt sets transmitterIdle back to true. Marking the transmitter busy
  // with that interrupt off would leave it busy, and PortPutChar would not start it again.
  if (port->transmitInterruptOn) port->transmitterIdle = false;
  WaitLineStatus(port->base, kLsrThre);
  Outp(port->base + kThr, ch);
}

// Moves the next queued character to the UART unless flow control holds it.
void TransmitNext(ComPort* port) {
  // Callers run with interrupts off or inside the interrupt routine, since the ring pointers and
  // the count change together here.
  if (port->outCount == 0) return;
  // The XOR marks lines that differ from the level that permits sending, and the mask drops those
  // that don't matter. With CTS (0x10) as level and mask, status 0x30 gives 0x20, masked to 0, and
  // sending goes on; status 0x20 gives 0x30, masked to 0x10, and it stops.
  if (((port->modemStatus ^ port->txFlowLevels) & port->txFlowMask) != 0) {
    port->transmitBlocked = 1;
    return;
  }
  if (port->swFlow & 0x02) {
    // Set before the test so that it stays 2 when an XOFF holds the queue; a character that does
    // go out resets it to 0 below.
    port->transmitBlocked = 2;
    if (port->xoffReceived) return;
  }
  // The interrupt has to be on before SendDirect, which marks the transmitter busy only in that
  // case. The interrupt that follows the character then fetches the next one.
  Outp(port->base + kIer, kIerSending);
  port->transmitInterruptOn = true;
  SendDirect(port, *port->outRead);
  port->transmitBlocked = 0;
  --port->outCount;
  if (++port->outRead == port->outEnd) port->outRead = port->outStart;
}

// Takes received characters from the UART into the input buffer; with the FIFO on, all
// that wait in it.
void ReceiveStep(ComPort* port, uint8_t iir) {
  // Runs inside the interrupt routine. Without a FIFO it takes one character; with one it repeats
  // until the line status shows no more data or the buffer is full.
  for (;;) {
    const uint8_t c = Inp(port->base + kRbr);
    port->lastReceived = c;
    bool flowChar = false;
    // With bit 0x02 set, XON and XOFF act on our sending and are not stored, so the reader doesn't
    // see them.
    if (port->swFlow & 0x02) {
      if (c == port->xoffChar) {
        port->xoffReceived = true;
        flowChar = true;
      } else if (c == port->xonChar) {
        port->xoffReceived = false;
        // Nothing else would restart the queue here: while it was blocked, the transmit interrupt
        // was switched off.
        if (port->outCount > 0) TransmitNext(port);
        flowChar = true;
      }
    }
    if (!flowChar) {
      // The count is tested before the character is stored: with swXoffAt at 100, XOFF goes out
      // when the 101st waiting character arrives. xoffSent keeps it from being repeated, and
      // SendDirect puts it ahead of the queued output.
      if ((port->swFlow & 0x01) && port->inCount >= port->swXoffAt && !port->xoffSent) {
        port->xoffSent = true;
        SendDirect(port, port->xoffChar);
      }
      if ((port->rxFlowLines & (kMcrDtr | kMcrRts)) && port->inCount >= port->hwStopAt &&
          !port->rxFlowHeld) {
        // Toggling takes each flow line from its normal level to the stop level. rxFlowHeld makes
        // sure it happens once, so that the toggle in UartPortGetChar puts the lines back.
        port->modemControl ^= port->rxFlowLines;
        port->rxFlowHeld = true;
        Outp(port->base + kMcr, port->modemControl);
      }
      // A full ring drops the new character and keeps the older ones. The count lets
      // UartPortGetChar report the loss later, once for however many were dropped.
      if (port->inCount >= port->inSize) {
        ++port->overflowCount;
        return;
      }
      *port->inWrite = c;
      ++port->inCount;
      if (++port->inWrite == port->inEnd) port->inWrite = port->inStart;
    }
    if ((iir & kIirFifoBits) == 0) return;
    const uint8_t lsr = Inp(port->base + kLsr);
    // Reading the register clears its error bits in the UART, so they are gathered here until
    // UartPortGetChar reports them.
    port->lineStatus |= lsr;
    if ((lsr & kLsrDr) == 0) return;
  }
}

// The interrupt routine of the port in PortTable slot `slot`.
void UartInterrupt(int slot) {
  ComPort* port = PortTable[slot];
  if (port == nullptr) {
    Outp(kMasterCommand, kEndOfInterrupt);
    return;
  }
  const uint16_t base = port->base;
  // One interrupt can stand for several sources, so the loop continues until the UART reports none
  // pending.
  for (uint8_t iir = Inp(base + kIir); (iir & kIirNone) == 0; iir = Inp(base + kIir)) {
    switch ((iir & kIirSourceBits) >> kIirSourceShift) {
      case kIirLineStatusId:
        port->lineStatus |= Inp(base + kLsr);
        break;
      case kIirDataId:  // received data, or the FIFO's character time-out
        ReceiveStep(port, iir);
        break;
      case kIirTransmitId:  // transmitter holding register empty
        port->transmitterIdle = true;
        port->lineStatus |= Inp(base + kLsr);
        // With an empty queue or flow control in the way, the transmit interrupt goes off.
        // PortPutChar, a modem status change or an XON starts sending again.
        if (port->outCount > 0 && port->transmitBlocked == 0) {
          TransmitNext(port);
        } else {
          Outp(base + kIer, kIerIdle);
          port->transmitInterruptOn = false;
        }
        break;
      default:  // modem status; the CTS, DSR and DCD change flags stay until cleared
        // Reading the register clears the change flags in the UART; the OR carries over those not
        // yet consumed through PortModemBits.
        port->modemStatus =
            uint8_t(Inp(base + kMsr) | (port->modemStatus & (kMsrDcts | kMsrDdsr | kMsrDdcd)));
        // CTS or DSR may just have changed to the level that permits sending; TransmitNext tests
        // that again itself.
        if (port->outCount > 0) TransmitNext(port);
        break;
    }
  }
  // The level ends on the slave first for IRQ 8-15, then on the master (its cascade level).
  if (port->options & kOptSecondPic) Outp(kSlaveCommand, kEndOfInterrupt);
  Outp(kMasterCommand, kEndOfInterrupt);
  // A condition still pending needs a fresh edge for the edge-triggered controller; the
  // 8250B makes one by itself.
  if (!port->is8250B) {
    const uint8_t ier = Inp(base + kIer);
    Outp(base + kIer, 0);
    Outp(base + kIer, ier);
  }
}

// An interrupt handler receives no arguments, so the number is built into a separate routine for
// each entry.
template <int Slot>
void InterruptEntryRoutine() {
  UartInterrupt(Slot);
}

// Entry n passes n to UartInterrupt, which takes it as the PortTable slot. Element 0 is null
// because entries count from 1.
constexpr InterruptHandler kEntryRoutines[kInterruptEntries + 1] = {nullptr,
                                                                    InterruptEntryRoutine<1>,
                                                                    InterruptEntryRoutine<2>,
                                                                    InterruptEntryRoutine<3>,
                                                                    InterruptEntryRoutine<4>,
                                                                    InterruptEntryRoutine<5>,
                                                                    InterruptEntryRoutine<6>,
                                                                    InterruptEntryRoutine<7>,
                                                                    InterruptEntryRoutine<8>};

// The mask register and bit of an IRQ; false for an IRQ no controller has.
bool IrqMask(uint8_t irq, uint16_t& maskPort, uint8_t& bit) {
  // IRQ 3 gives the master's mask register and bit 0x08; IRQ 10 gives the slave's and bit 0x04. On
  // false the outputs are left as they were.
  if (irq > 15) return false;
  maskPort = irq < 8 ? kMasterMask : kSlaveMask;
  bit = uint8_t(1u << (irq & 7));
  return true;
}

// Each read clears one kind of pending interrupt: line errors, modem changes, received data and
// transmitter empty. The values themselves are not needed.
void DrainUart(uint16_t base) {
  Inp(base + kLsr);
  Inp(base + kMsr);
  Inp(base + kRbr);
  Inp(base + kIir);
}

// Frees the memory only. The caller has to clear the table slot and the entry flag, as
// DiscardOpenPort does.
void ReleasePort(ComPort*& port) {
  delete[] port->inStart;
  delete[] port->outStart;
  delete port;
  port = nullptr;
}

// Frees the table slot and the interrupt entry, then the record and its buffers.
void DiscardOpenPort(ComPort*& port) {
  // Both numbers are copied first because ReleasePort frees the record that holds them. By this
  // point the UART must be silenced or not yet hooked up, so that no interrupt uses the freed
  // record.
  const uint8_t slot = port->tableSlot, entry = port->entrySlot;
  if (entry >= 1 && entry <= kInterruptEntries) entryInUse[entry] = false;
  ReleasePort(port);
  if (slot >= 1 && slot <= kPortTableSlots) PortTable[slot] = nullptr;
}

// --- The operations ---------------------------------------------------------------------

void UartPortSaveUart(ComPort* port, UartSnapshot& s) {
  if (port == nullptr) return;
  const uint16_t base = PortBase(port);
  s.ier = Inp(base + kIer);
  s.mcr = Inp(base + kMcr);
  s.lcr = Inp(base + kLcr);
  // With DLAB set, offsets 0 and 1 address the divisor instead of data and interrupt enable. An
  // interrupt in between would read the wrong registers.
  const bool previous = DisableInterrupts();
  Outp(base + kLcr, s.lcr | kLcrDlab);
  s.divisorLow = Inp(base + kDll);
  s.divisorHigh = Inp(base + kDlm);
  Outp(base + kLcr, s.lcr);
  RestoreInterrupts(previous);
  s.fifo = 0;
  // Only a 16550A has its FIFO state recorded; for other kinds 0 stands, meaning off.
  if (UartKind(base, false) == kUart16550A) s.fifo = Inp(base + kIir) & kIirFifoBits;
  // The vector is looked up by base address, and the first match counts. If no entry has this
  // base, the snapshot's vector keeps the value it came with.
  for (const ComAddress& address : ComAddressTable) {
    if (address.base == base) {
      s.vector = GetInterruptVector(address.vector);
      break;
    }
  }
}

void UartPortRestoreUart(ComPort* port, const UartSnapshot& s) {
  if (port == nullptr) return;
  const uint16_t base = PortBase(port);
  Outp(base + kIer, s.ier);
  Outp(base + kMcr, s.mcr);
  const bool previous = DisableInterrupts();
  Outp(base + kLcr, s.lcr | kLcrDlab);
  Outp(base + kDll, s.divisorLow);
  Outp(base + kDlm, s.divisorHigh);
  Outp(base + kLcr, s.lcr);
  RestoreInterrupts(previous);
  if (UartKind(base, false) == kUart16550A) {
    // The FIFO is enabled first because the other control bits take effect only while the enable
    // bit is set. A FIFO found on returns with trigger level 8.
    Outp(base + kFcr, kFifoOn);
    Outp(base + kFcr, (s.fifo & kIirFifoBits) == kIirFifoBits ? kFifoTrigger8 : kFifoOff);
  }
  for (const ComAddress& address : ComAddressTable)
    if (address.base == base) SetInterruptVector(address.vector, s.vector);
}

void UartPortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                     uint8_t& stopBits, bool fromHardware) {
  PortResult = kPortOk;
  // With fromHardware false, the values last stored in the record are returned and the UART is not
  // touched.
  if (fromHardware) {
    const uint16_t base = port->base;
    const bool previous = DisableInterrupts();
    // The next write clears the framing bits along with opening the latch, which would garble a
    // character still being shifted out. The poll limit keeps a dead UART from stalling the call.
    for (int polls = 0; polls < kGetLinePolls && (Inp(base + kLsr) & kLsrTemt) == 0; ++polls) {
    }
    const uint8_t lcr = Inp(base + kLcr);
    Outp(base + kLcr, kLcrDlab);
    const uint16_t divisor = uint16_t(Inp(base + kDll) | (Inp(base + kDlm) << 8));
    Outp(base + kLcr, lcr);
    RestoreInterrupts(previous);
    // A divisor of 12 gives a twelfth of kClock. Zero is treated as 1, which avoids dividing by
    // zero.
    port->baud = divisor == 0 ? kClock : kClock / divisor;
    // Line control 0x1B decodes as 8 data bits (3 + 5), one stop bit, and parity index 3, which is
    // Even.
    port->dataBits = uint8_t((lcr & kLcrDataBits) + 5);
    port->stopBits = (lcr & kLcrStopBits) ? 2 : 1;
    port->parity = kParityByBits[(lcr & kLcrParityBits) >> kLcrParityShift];
  }
  baud = port->baud;
  parity = port->parity;
  dataBits = port->dataBits;
  stopBits = port->stopBits;
}

void UartPortActivate(ComPort* port, bool setVector) {
  uint16_t maskPort = 0;
  uint8_t bit = 0;
  // The IRQ comes from the address table, not from the record, so a change made with
  // UartPortSetAddress takes effect at the next activation.
  const uint8_t irq = ComAddressTable[port->comIndex].irq;
  // An IRQ that no controller has cannot reach the CPU: the port stays quiet.
  if (!IrqMask(irq, maskPort, bit)) {
    PortRecordError(port, kPortBadArgument);
    return;
  }
  const uint16_t base = port->base;
  const bool previous = DisableInterrupts();
  port->enableMask = kIerIdle;
  Outp(base + kIer, 0);
  Outp(base + kIer, kIerIdle);
  // These four reads drop whatever was pending before the port went live; the first two also give
  // the record its starting status.
  port->lineStatus = Inp(base + kLsr);
  port->modemStatus = Inp(base + kMsr);
  Inp(base + kRbr);
  Inp(base + kIir);
  // Remembered so that UartPortDeactivate masks this same line even if the address table has
  // changed since.
  port->irq = irq;
  if (irq < 8)
    port->options &= uint16_t(~kOptSecondPic);
  else
    port->options |= kOptSecondPic;
  // The handler is in place before the controller line is unmasked below; otherwise an early
  // interrupt would reach the old vector.
  if (setVector) SetInterruptVector(port->vector, kEntryRoutines[port->entrySlot]);
  Outp(maskPort, Inp(maskPort) & uint8_t(~bit));
  if (irq >= 8) Outp(kMasterMask, Inp(kMasterMask) & uint8_t(~kCascadeBit));
  // On a PC, OUT2 connects the UART's interrupt output to the controller. DTR and RTS stay as they
  // were.
  port->modemControl = Inp(base + kMcr) | kMcrOut2;
  Outp(base + kMcr, port->modemControl);
  port->transmitterIdle = true;
  port->transmitInterruptOn = false;
  RestoreInterrupts(previous);
}

// Silences the port at three points: OUT2, the UART's enable register and the controller's mask.
// The record and its buffers stay as they are, so UartPortActivate can start the port again.
void UartPortDeactivate(ComPort* port, bool restoreVector) {
  const uint16_t base = port->base;
  const bool previous = DisableInterrupts();
  port->modemControl &= uint8_t(~kMcrOut2);
  Outp(base + kMcr, port->modemControl);
  Outp(base + kIer, 0);
  DrainUart(base);
  uint16_t maskPort = 0;
  uint8_t bit = 0;
  // Only this port's own line is masked. The cascade bit is left open, since other devices may use
  // the slave controller.
  if (IrqMask(port->irq, maskPort, bit)) Outp(maskPort, Inp(maskPort) | bit);
  if (restoreVector) SetInterruptVector(port->vector, port->snapshot.vector);
  RestoreInterrupts(previous);
}

// Declared early because UartPortOpenKeep stores it as the closeRoutine that the exit sweep calls.
void UartPortClose(ComPort*& port);

void UartPortOpenKeep(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize) {
  PortResult = kPortOk;
  // Cleared first and set only at the very end, so a failed open leaves the caller with a null
  // pointer.
  port = nullptr;
  if (inSize < kSmallestBuffer || inSize > kLargestBuffer || outSize < kSmallestBuffer ||
      outSize > kLargestBuffer) {
    PortResult = kPortBadArgument;
    return;
  }
  // Each allocation is tried only if the one before succeeded, so testing the last pointer covers
  // all three.
  ComPort* p = new (std::nothrow) ComPort;
  uint8_t* in = p ? new (std::nothrow) uint8_t[inSize] : nullptr;
  uint8_t* out = in ? new (std::nothrow) uint8_t[outSize] : nullptr;
  // Usable only until the record enters PortTable; from then on DiscardOpenPort has to do the
  // cleanup.
  auto fail = [&](uint16_t code) {
    PortResult = code;
    delete[] in;
    delete[] out;
    delete p;
  };
  if (out == nullptr) return fail(kPortNoMemory);
  if (comIndex >= kComPorts) return fail(kPortBadArgument);

  // Only these two COM indexes have competing address sets. The choice is written into the shared
  // table on each open, unless the mode is one that leaves the table as it stands.
  if (comIndex == 2 || comIndex == 3) {
    const bool ps2 =
        Com34AddressMode == kCom34Ps2 || (Com34AddressMode == kCom34ByTest && Ps2Machine());
    const bool standard =
        Com34AddressMode == kCom34Standard || (Com34AddressMode == kCom34ByTest && !ps2);
    if (ps2) {
      ComAddressTable[2] = kPs2Com34[0];
      ComAddressTable[3] = kPs2Com34[1];
    } else if (standard) {
      ComAddressTable[2] = kStandardCom34[0];
      ComAddressTable[3] = kStandardCom34[1];
    }
  }
  p->base = ComAddressTable[comIndex].base;
  p->vector = ComAddressTable[comIndex].vector;
  p->comIndex = comIndex;
  if (!UartPresent(p->base)) return fail(kPortNoUart);
  // Taken before the port is deactivated and activated below, because the snapshot is what
  // UartPortClose puts back.
  UartPortSaveUart(p, p->snapshot);

  int slot = kFirstUartSlot;
  while (slot <= kLastUartSlot && PortTable[slot] != nullptr) ++slot;
  int entry = 1;
  while (entry <= kInterruptEntries && entryInUse[entry]) ++entry;
  // Both searches must succeed before either is claimed, so failing here leaves nothing to undo
  // but the memory.
  if (slot > kLastUartSlot || entry > kInterruptEntries) return fail(kPortNoSlot);
  PortTable[slot] = p;
  entryInUse[entry] = true;
  p->tableSlot = uint8_t(slot);
  p->entrySlot = uint8_t(entry);

  p->inSize = inSize;
  p->outSize = outSize;
  p->inCount = p->outCount = 0;
  p->inStart = p->inWrite = p->inRead = in;
  p->inEnd = in + inSize;
  p->outStart = p->outWrite = p->outRead = out;
  p->outEnd = out + outSize;
  p->overflowCount = 0;
  p->options = kOpenOptions;
  p->swFlow = 0;
  p->xoffReceived = p->xoffSent = false;
  p->xonChar = 0x11;
  p->xoffChar = 0x13;
  p->txFlowMask = 0;
  p->rxFlowLines = 0;
  p->rxFlowHeld = false;
  p->transmitBlocked = 0;
  p->transmitterIdle = true;
  p->transmitInterruptOn = false;
  p->closeRoutine = UartPortClose;
  p->errorHandler = PortDefaultErrorHandler;
  p->userData = 0;
  p->stripClass = false;
  p->is8250B = UartKind(p->base, false) == kUart8250B;

  int32_t baud = 0;
  uint8_t parity = 0, dataBits = 0, stopBits = 0;
  // Loads the current speed and framing from the UART into the record; the local variables are
  // only there to satisfy the call.
  UartPortGetLine(p, baud, parity, dataBits, stopBits, true);
  p->lineControl = 0;
  // Read from the UART so that the following steps change only OUT2 and leave DTR and RTS as
  // found.
  p->modemControl = Inp(p->base + kMcr);

  p->irq = ComAddressTable[comIndex].irq;
  // An IRQ no controller has would leave the port deaf: refused before the UART is touched.
  if (p->irq > 15) {
    DiscardOpenPort(p);
    PortResult = kPortBadArgument;
    return;
  }
  // Masks the line and clears old conditions first, then hooks the vector and enables interrupts.
  UartPortDeactivate(p, false);
  UartPortActivate(p, true);
  port = p;
}

void UartPortClose(ComPort*& port) {
  PortResult = kPortOk;
  if (port == nullptr) return;
  const uint16_t base = port->base;
  // The vector is not restored here, because both branches below do it themselves.
  UartPortDeactivate(port, false);
  if (port->options & kOptRestoreUart) {
    UartPortRestoreUart(port, port->snapshot);
  } else {
    SetInterruptVector(port->vector, port->snapshot.vector);
    port->modemControl &= uint8_t(~kMcrOut2);
    Outp(base + kMcr, port->modemControl);
  }
  // Has to follow the restore, which writes the saved modem control value and could raise DTR
  // again.
  if (port->options & kOptDropDtrOnClose) Outp(base + kMcr, 0);
  DrainUart(base);
  DiscardOpenPort(port);
}

void UartPortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits,
                     uint8_t stopBits) {
  PortResult = kPortOk;
  const uint16_t base = port->base;
  if (baud != 0) {
    // A refused speed returns before any register or field other than PortResult changes. Zero
    // skips this block and sets the framing alone.
    if (baud < kLowestBaud || baud > kClock) return PortRecordError(port, kPortBadBaudUart);
    const uint16_t divisor = uint16_t(kClock / baud);
    const bool previous = DisableInterrupts();
    Outp(base + kLcr, kLcrDlab);
    Outp(base + kDll, uint8_t(divisor & 0xFF));
    Outp(base + kDlm, uint8_t(divisor >> 8));
    Outp(base + kLcr, port->lineControl);
    RestoreInterrupts(previous);
    // The requested speed is kept, not the one the truncated divisor really gives; UartPortGetLine
    // with fromHardware computes the latter.
    port->baud = baud;
  }
  parity = FramingParity(parity);
  dataBits = FramingDataBits(dataBits);
  stopBits = FramingStopBits(stopBits);
  // Even parity, 7 data bits and 2 stop bits give 0x18 | 0x02 | 0x04 = 0x1E.
  port->lineControl =
      uint8_t(kParityBits[parity] | (dataBits - 5) | (stopBits == 2 ? kLcrStopBits : 0x00));
  Outp(base + kLcr, port->lineControl);
  port->parity = parity;
  port->dataBits = dataBits;
  port->stopBits = stopBits;
  // A speed change can turn bits under way into false characters or errors, so these reads clear
  // them.
  if (baud != 0) {
    port->lineStatus = Inp(base + kLsr);
    port->modemStatus = Inp(base + kMsr);
    Inp(base + kRbr);
    Inp(base + kIir);
  }
}

void UartPortSetModem(ComPort* port, bool dtr, bool rts) {
  // The register value is built from scratch. OUT2 has to be in it, or the port would receive no
  // more interrupts.
  port->modemControl = uint8_t(kMcrOut2 | (dtr ? kMcrDtr : 0) | (rts ? kMcrRts : 0));
  Outp(port->base + kMcr, port->modemControl);
}

void UartPortGetModem(ComPort* port, bool& dtr, bool& rts) {
  port->modemControl = Inp(port->base + kMcr);
  dtr = (port->modemControl & kMcrDtr) != 0;
  rts = (port->modemControl & kMcrRts) != 0;
}

void UartPortOpen(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
                  uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options) {
  UartPortOpenKeep(port, comIndex, inSize, outSize);
  // On failure the port pointer is already null and everything has been freed.
  if (PortResult != kPortOk) return;
  UartPortSetLine(port, baud, parity, dataBits, stopBits);
  if (PortResult != kPortOk) {
    const uint16_t code = PortResult;
    // The vector must go back before the record is freed, since the snapshot that holds it is part
    // of the record.
    UartPortDeactivate(port, true);
    DiscardOpenPort(port);
    PortResult = code;
    return;
  }
  // The caller's options replace the defaults, except for the second-controller bit, which
  // UartPortActivate has already set from the IRQ.
  port->options = uint16_t((options & ~kOptSecondPic) | (port->options & kOptSecondPic));
  if (port->options & kOptRaiseDtrOnOpen) {
    port->modemControl |= kMcrDtr | kMcrRts;
    UartPortSetModem(port, true, true);
  } else {
    UartPortSetModem(port, false, false);
  }
}

void UartPortGetChar(ComPort* port, uint8_t& ch) {
  PortResult = kPortOk;
  // An empty buffer gives 255. The error handler is told 12922, but PortResult ends as 2922
  // whether or not the port strips the class.
  if (port->inCount == 0) {
    ch = 255;
    PortRecordError(port, kPortNothingReceivedFossil);
    PortResult = kPortNothingReceived;
    return;
  }
  ch = *port->inRead;
  if (++port->inRead == port->inEnd) port->inRead = port->inStart;
  --port->inCount;

  // Line errors by priority, then a lost character, each reported once.
  uint16_t code = 0;
  // The character has already been delivered; the error comes along with it. The bits gather as
  // characters arrive, so the fault may belong to a later one still in the buffer.
  if (port->lineStatus & kLsrOe)
    code = 2901;
  else if (port->lineStatus & kLsrPe)
    code = 2902;
  else if (port->lineStatus & kLsrFe)
    code = 2903;
  if (code != 0) {
    port->lineStatus &= uint8_t(~kLsrCharacterErrors);
  } else if (port->overflowCount > 0) {
    code = 2921;
    port->overflowCount = 0;
  }
  // The local codes lack the class digit: 2901 is reported as 12901.
  if (code != 0) PortRecordError(port, uint16_t(code + 10000));

  // The remote is released only below hwResumeAt, not as soon as the count falls under hwStopAt,
  // which keeps the line from switching on each character.
  if (port->rxFlowLines != 0 && port->rxFlowHeld && port->inCount < port->hwResumeAt) {
    const bool previous = DisableInterrupts();
    port->modemControl ^= port->rxFlowLines;
    Outp(port->base + kMcr, port->modemControl);
    port->rxFlowHeld = false;
    RestoreInterrupts(previous);
  }
  // The same gap for software flow control. XON bypasses the output queue, so waiting text doesn't
  // delay it.
  if (port->swFlow != 0 && port->xoffSent && port->inCount < port->swXonAt) {
    const bool previous = DisableInterrupts();
    port->xoffSent = false;
    SendDirect(port, port->xonChar);
    RestoreInterrupts(previous);
  }
}

// Positions count from 1, the next character to be read, and nothing is removed.
void UartPortPeekChar(ComPort* port, uint8_t& ch, uint16_t position) {
  PortResult = kPortOk;
  if (port->inCount < position) {
    ch = 255;
    PortRecordError(port, kPortNothingReceivedFossil);
    PortResult = kPortNothingReceived;
  } else if (position == 0 || position > port->inSize) {
    PortRecordError(port, kPortBadFlowOption);
  } else {
    // With a 10-byte ring, the read pointer at offset 8 and position 4, the sum is 11, which wraps
    // to offset 1.
    const uint32_t offset = uint32_t(port->inRead - port->inStart) + position - 1;
    ch = port->inStart[offset % port->inSize];
  }
}

void UartPortPutChar(ComPort* port, uint8_t ch) {
  PortResult = kPortOk;
  // A full ring refuses the character at once instead of waiting; UartPortTransmitReady tells
  // beforehand whether there is room.
  if (port->outCount >= port->outSize) return PortRecordError(port, kPortOverflow);
  const bool previous = DisableInterrupts();
  *port->outWrite = ch;
  ++port->outCount;
  if (++port->outWrite == port->outEnd) port->outWrite = port->outStart;
  // A busy transmitter needs no push, as its next interrupt takes the character. When flow control
  // holds the queue, the transmitter stays marked idle and each further character tries again.
  if (port->transmitterIdle) TransmitNext(port);
  RestoreInterrupts(previous);
}

void UartPortStartTransmit(ComPort* port) {
  const bool previous = DisableInterrupts();
  if (port->transmitterIdle) TransmitNext(port);
  RestoreInterrupts(previous);
}

bool UartPortCharReady(ComPort* port) {
  return port->inCount > 0;
}
bool UartPortTransmitReady(ComPort* port) {
  return port->outCount < port->outSize;
}

void UartPortSendBreak(ComPort* port) {
  PortResult = kPortOk;
  const uint16_t base = port->base;
  const uint8_t lcr = Inp(base + kLcr);
  const bool previous = DisableInterrupts();
  WaitLineStatus(base, kLsrThre);
  // The zero byte times the break. Once it has moved to the shift register the break bit is set,
  // and the wait for an empty transmitter ends when the byte has been shifted out.
  Outp(base + kThr, 0);
  WaitLineStatus(base, kLsrThre);
  Outp(base + kLcr, lcr | kLcrBreak);
  WaitLineStatus(base, kLsrTemt);
  Outp(base + kLcr, lcr);
  RestoreInterrupts(previous);
}

uint8_t UartPortLineStatus(ComPort* port) {
  // Replaces the stored status, including error bits the interrupt routine has gathered there.
  port->lineStatus = Inp(port->base + kLsr);
  return port->lineStatus;
}

uint8_t UartPortModemStatus(ComPort* port) {
  // Taken from the record because the interrupt routine has already read the register, and with
  // that cleared its change flags.
  return port->modemStatus;
}

void UartPortSetHardwareFlow(ComPort* port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                             uint8_t flowOptions) {
  PortResult = kPortOk;
  if (!enable) {
    port->rxFlowLines = 0;
    port->txFlowMask = 0;
    return;
  }
  if (flowOptions == 0) return PortRecordError(port, kPortBadFlowOption);
  // Thresholds matter only when DTR or RTS is used to stop the remote. They must satisfy 10 <=
  // resumeAt <= stopAt <= inSize.
  if ((flowOptions & 0x03) &&
      !(stopAt >= 10 && stopAt <= port->inSize && resumeAt >= 10 && resumeAt <= stopAt))
    return PortRecordError(port, kPortBadThreshold);
  // Options 0x0A give CTS as transmit mask and level (0x10) and RTS as receive line and level
  // (0x02). The values are collected in locals and stored in the record together at the end.
  uint8_t txLevels = 0, txMask = 0, rxLevels = 0, rxLines = 0;
  if (flowOptions & 0x04) {  // DSR gates sending; 0x40 asks for it low
    txMask |= kMsrDsr;
    txLevels |= kMsrDsr;
    if (flowOptions & 0x40) txLevels &= uint8_t(~kMsrDsr);
  }
  if (flowOptions & 0x08) {  // CTS gates sending; 0x80 asks for it low
    txMask |= kMsrCts;
    txLevels |= kMsrCts;
    if (flowOptions & 0x80) txLevels &= uint8_t(~kMsrCts);
  }
  if (flowOptions & 0x01) {  // DTR stops the remote; 0x10 has it normally low
    rxLines |= kMcrDtr;
    rxLevels |= kMcrDtr;
    if (flowOptions & 0x10) rxLevels &= uint8_t(~kMcrDtr);
  }
  if (flowOptions & 0x02) {  // RTS stops the remote; 0x20 has it normally low
    rxLines |= kMcrRts;
    rxLevels |= kMcrRts;
    if (flowOptions & 0x20) rxLevels &= uint8_t(~kMcrRts);
  }
  port->txFlowLevels = txLevels;
  port->txFlowMask = txMask;
  port->rxFlowLevels = rxLevels;
  port->rxFlowLines = rxLines;
  port->hwStopAt = stopAt;
  port->hwResumeAt = resumeAt;
}

// 0 is off, 1 flowing both ways, 2 our sending blocked, 3 the remote held, 4 both.
uint8_t UartPortHardwareFlowState(ComPort* port) {
  if (port->rxFlowLines == 0 && port->txFlowMask == 0) return 0;
  const bool blocked = port->transmitBlocked == 1;
  if (port->rxFlowHeld && blocked) return 4;
  if (blocked) return 2;
  if (port->rxFlowHeld) return 3;
  return 1;
}

void UartPortSetSoftwareFlow(ComPort* port, bool enable, uint16_t xoffAt, uint16_t xonAt,
                             uint8_t flowOptions) {
  PortResult = kPortOk;
  if (!enable) {
    port->swFlow = 0;
    return;
  }
  // Bit 0x01 makes us send XOFF, so only then are the thresholds checked; bit 0x02 makes us obey
  // it.
  if ((flowOptions & 0x01) &&
      !(xoffAt >= 10 && xoffAt <= port->inSize && xonAt >= 10 && xonAt <= xoffAt))
    return PortRecordError(port, kPortBadThreshold);
  port->swFlow = flowOptions;
  port->swXoffAt = xoffAt;
  port->swXonAt = xonAt;
  port->xoffReceived = false;
  port->xoffSent = false;
}

// Uses the same numbering as UartPortHardwareFlowState.
uint8_t UartPortSoftwareFlowState(ComPort* port) {
  if (port->swFlow == 0) return 0;
  if (port->xoffSent && port->xoffReceived) return 4;
  if (port->xoffSent) return 3;
  if (port->xoffReceived) return 2;
  return 1;
}

void UartPortSetXonXoff(ComPort* port, bool releaseHold, uint8_t xonChar, uint8_t xoffChar) {
  // For an XON that got lost: the hold is forgotten and the waiting output starts again.
  if (releaseHold && port->xoffReceived) {
    port->xoffReceived = false;
    if (port->outCount > 0) UartPortStartTransmit(port);
  }
  // Equal characters are ignored and the old pair stays. ReceiveStep tests for XOFF first, so with
  // equal characters an XON would not be recognized.
  if (xonChar != xoffChar) {
    port->xonChar = xonChar;
    port->xoffChar = xoffChar;
  }
}

void UartPortBufferStatus(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                          uint16_t& outUsed) {
  inFree = uint16_t(port->inSize - port->inCount);
  outFree = uint16_t(port->outSize - port->outCount);
  inUsed = port->inCount;
  outUsed = port->outCount;
}

void UartPortFlush(ComPort* port, bool input, bool output) {
  if (input) {
    // ReceiveStep changes the same pointers and count, so they are brought together with
    // interrupts off.
    bool previous = DisableInterrupts();
    port->inRead = port->inWrite;
    port->inCount = 0;
    RestoreInterrupts(previous);
    if (port->rxFlowHeld) {
      port->rxFlowHeld = false;
      // Each flow line returns to its normal level from rxFlowLevels, while the other line keeps
      // its present state.
      if (port->rxFlowLines & kMcrDtr)
        UartPortSetModem(port, (port->rxFlowLevels & kMcrDtr) != 0,
                         (port->modemControl & kMcrRts) != 0);
      if (port->rxFlowLines & kMcrRts)
        UartPortSetModem(port, (port->modemControl & kMcrDtr) != 0,
                         (port->rxFlowLevels & kMcrRts) != 0);
    }
    if (port->swFlow != 0 && port->xoffSent) {
      port->xoffSent = false;
      UartPortPutChar(port, port->xonChar);
    }
  }
  if (output) {
    // Only queued characters are discarded; one already handed to the UART still goes out.
    const bool previous = DisableInterrupts();
    port->outRead = port->outWrite;
    port->outCount = 0;
    RestoreInterrupts(previous);
  }
}

// A zero means "leave alone". If only the IRQ or only the vector is given, the other is derived
// from it. An open port keeps the base and vector it copied when it was opened.
void UartPortSetAddress(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector) {
  PortResult = kPortOk;
  if (comIndex >= kComPorts) {
    PortResult = kPortBadArgument;
    return;
  }
  ComAddress& address = ComAddressTable[comIndex];
  if (base != 0) address.base = base;
  if (irq != 0) {
    address.irq = irq;
    if (vector == 0) address.vector = ComIrqVector(irq);
  }
  if (vector != 0) {
    address.vector = vector;
    if (irq == 0) address.irq = ComVectorIrq(vector);
  }
  // Stops UartPortOpenKeep from overwriting these entries with its own choice on the next open.
  if (comIndex == 2 || comIndex == 3) Com34AddressMode = kCom34AsTable;
}

// Matched by position, so the order must follow PortDriver. The compiler would not notice a swap
// of entries with the same signature, such as the line and modem status functions.
constexpr PortDriver kUartDriver = {
    UartPortOpen,
    UartPortOpenKeep,
    UartPortClose,
    UartPortSetLine,
    UartPortGetLine,
    UartPortSetModem,
    UartPortGetModem,
    UartPortGetChar,
    UartPortPeekChar,
    UartPortPutChar,
    UartPortStartTransmit,
    UartPortCharReady,
    UartPortTransmitReady,
    UartPortSendBreak,
    UartPortActivate,
    UartPortDeactivate,
    UartPortSaveUart,
    UartPortRestoreUart,
    PortRecordError,
    UartPortLineStatus,
    UartPortModemStatus,
    UartPortSetHardwareFlow,
    UartPortHardwareFlowState,
    UartPortSetSoftwareFlow,
    UartPortSoftwareFlowState,
    UartPortSetXonXoff,
    UartPortBufferStatus,
    UartPortFlush,
    UartPortSetAddress,
};

}  // namespace

ComAddress ComAddressTable[kComPorts] = {Address(kComPortWiring[0]), Address(kComPortWiring[1]),
                                         Address(kComPortWiring[2]), Address(kComPortWiring[3]),
                                         Address(kComPortWiring[4]), Address(kComPortWiring[5]),
                                         Address(kComPortWiring[6]), Address(kComPortWiring[7])};
uint8_t Com34AddressMode = kCom34ByTest;

const char* const kUartKindNames[5] = {"No UART", "8250B", "8250A/16450", "16550", "16550A"};

// Undoes changes from UartPortSetAddress and from the COM3/COM4 choice made on opening.
void UartResetAddressTable() {
  for (int i = 0; i < kComPorts; ++i) ComAddressTable[i] = Address(kComPortWiring[i]);
  Com34AddressMode = kCom34ByTest;
}

// First checks register bits that a real UART reads as zero; an empty address that reads 0xFF
// fails there. Then it checks that the enable register accepts a zero, and puts the old value
// back.
bool UartPresent(uint16_t base) {
  if ((Inp(base + kIer) & uint8_t(~kIerAll)) != 0 || (Inp(base + kIir) & kIirAlwaysZero) != 0 ||
      (Inp(base + kMcr) & kMcrAlwaysZero) != 0)
    return false;
  const uint8_t ier = Inp(base + kIer);
  Outp(base + kIer, 0);
  const bool zero = Inp(base + kIer) == 0;
  Outp(base + kIer, ier);
  return zero;
}

// Distinguishes chips by features: no working scratch register means 8250B, and the FIFO bits
// after an enable attempt separate the rest. It writes to the UART, so it is not a passive test.
uint8_t UartKind(uint16_t base, bool testPresence) {
  if (testPresence && !UartPresent(base)) return kUartNone;
  const uint8_t scratch = Inp(base + kScr);
  Outp(base + kScr, kScratchPattern);
  if (Inp(base + kScr) != kScratchPattern) return kUart8250B;
  Outp(base + kScr, scratch);
  const uint8_t oldState = Inp(base + kIir);
  Outp(base + kFcr, kFifoTrigger14);
  const uint8_t newState = Inp(base + kIir);
  // A FIFO that was off before the test is switched off again; one that was on stays on.
  if ((oldState & kIirFifoBits) != kIirFifoBits) {
    Outp(base + kFcr, kFifoOn);
    Outp(base + kFcr, kFifoOff);
  }
  // The pattern 01 is reserved by the makers; it is taken as a FIFO that cannot be used.
  constexpr uint8_t kKindByFifoBits[4] = {kUart16450, kUart16550, kUart16550, kUart16550A};
  // The top two bits form the index: 0xC1 gives 3, a 16550A, and 0x01 gives 0, a 16450.
  return kKindByFifoBits[newState >> kIirFifoShift];
}

bool Ps2Machine() {
  // The BIOS model byte rules out older machines before the configuration call is made.
  if (PeekByte(0xF000, 0xFFFE) > 0xFC) return false;
  Registers regs;
  regs.setAh(0xC0);
  // Zeroed beforehand so that a BIOS that returns without an answer can be recognized by the
  // unchanged pointer.
  regs.es = 0;
  regs.bx = 0;
  Intr(0x15, regs);
  if (regs.carry || (regs.es == 0 && regs.bx == 0)) return false;
  // INT 15h, AH=C0h returns a table at ES:BX whose bytes 2 and 3 hold the model and submodel.
  return ComPs2Model(PeekByte(regs.es, uint16_t(regs.bx + 2)),
                     PeekByte(regs.es, uint16_t(regs.bx + 3)));
}

InterruptHandler InterruptEntry(uint8_t entry) {
  // Entry 0 and numbers beyond the last give null instead of reading outside the array.
  return entry >= 1 && entry <= kInterruptEntries ? kEntryRoutines[entry] : nullptr;
}

bool InterruptEntryInUse(uint8_t entry) {
  return entry >= 1 && entry <= kInterruptEntries && entryInUse[entry];
}

// Clears the flags only; vectors and port records stay as they are. TransportStartup empties
// PortTable along with it.
void UartResetEntries() {
  for (bool& used : entryInUse) used = false;
}

void SelectUartDriver() {
  portDriver = kUartDriver;
}
