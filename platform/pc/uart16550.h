#pragma once
#include <cstdint>

#include "platform/pc/com_ports.h"
#include "platform/pc/irq_line.h"
#include "platform/pc/serial_line.h"
#include "platform/pc/uart_registers.h"

struct Wire;

// The 8250-family UART on a PC serial card, in the variants software tells apart: 8250B
// (no scratch register), 16450 (no FIFO), 16550 (FIFO present but unusable: only the FIFO
// bits of IIR show it) and 16550A (working 16-byte FIFOs with trigger levels and the
// character time-out). Characters cross the line at the speed of the divisor and the frame
// of LCR; the far side is a wire, whose connection gives DCD, DSR and CTS. The IRQ line is
// INTR gated by MCR OUT2.

enum class UartVariant : uint8_t { Uart8250B, Uart16450, Uart16550, Uart16550A };

struct UartConfig {
  uint16_t base = kComPortWiring[0].base;  // COM1
  uint8_t irq = kComPortWiring[0].irq;
  UartVariant variant = UartVariant::Uart16550A;
  int32_t baud = 38400;  // the line as the BBS left it: divisor 115200 / baud, 8N1
  bool nopace = false;   // characters move as fast as the wire takes them
};

struct Uart16550 {
  UartConfig config;
  // The line: its speed and frame follow the divisor latch and LCR; its receive ring is
  // the RBR alone (capacity 1) or the RX FIFO.
  SerialLine line;
  IrqLine irq;  // the card's IRQ output, as the board wired it

  // Registers with the datasheet's names.
  uint8_t ier = 0, lcr = 0, mcr = 0, lsr = kLsrThre | kLsrTemt, msr = 0, scr = 0, fcr = 0;
  uint16_t divisorLatch = 3;
  uint8_t iir = kIirNone;  // as last computed from the pending sources

  // Returned by an RBR read with nothing received (character mode keeps the last byte).
  uint8_t rbrLast = 0;
  // Character time-out: restarted by every byte received and every RBR read.
  int64_t rxTimeoutFromNs = 0;
  bool timeoutPending = false;

  // Transmit queue: THR alone (capacity 1) or the TX FIFO; the line's byte on its way
  // out is the shift register's.
  SerialRing txFifo;
  // Pending THR-empty interrupt, kept apart from LSR.THRE because reading IIR clears it.
  bool thrPending = false;
  // The program answering it: when an IIR read last showed it (-1: not since the last THR
  // write), and how many bytes in a row its answers kept the line busy.
  int64_t thrShownAtNs = -1;
  int answeredRun = 0;

  // The UART looked at the line's time (line.nowNs) and found nothing more to do then;
  // another look at the same time finds nothing either, unless the program touched a
  // register that moves the line (stirred) or the wire changed (its count moved).
  bool stirred = true;
  uint32_t wireChanges = 0;

  bool intr = false;       // the chip's INTR output
  bool irqDriven = false;  // what this card drives onto its IRQ line
  uint8_t shownSource = kIirNone;

  // Moves whenever something a program could observe changed (a byte moved, a status bit
  // changed): a read that finds it where it was saw nothing new.
  uint32_t changes = 0;
};

// Powers the UART up at nowUs on wire (which it then owns; nullptr: nothing plugged in,
// carrier low), its interrupt on irq. Its registers start as a BBS leaves a port it has
// used: DTR, RTS and OUT2 on, 8N1 at the configured speed, interrupts off, the FIFO
// (16550A) on.
void UartPowerOn(Uart16550& uart, const UartConfig& config, Wire* wire, IrqLine irq, int64_t nowUs);

// The registers at offset 0..7 from the base.
uint8_t UartRead(Uart16550& uart, uint16_t offset);
void UartWrite(Uart16550& uart, uint16_t offset, uint8_t value);

// Time passes up to nowUs: bytes cross the line, the modem inputs follow the wire.
void UartAdvance(Uart16550& uart, int64_t nowUs);

// Microseconds until the program could see the UART change (-1: only the wire can).
int64_t UartNextEventUs(const Uart16550& uart, int64_t nowUs);

// Unplugged: the IRQ line falls and the wire is let go.
void UartPowerOff(Uart16550& uart);
