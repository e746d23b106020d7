#pragma once
#include <cstdint>

#include "platform/pc/com_ports.h"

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

struct Uart16550;

// Puts a UART on the bus, connected to wire (which it then owns; nullptr: nothing
// plugged in, carrier low). Its registers start as a BBS leaves a port it has used: DTR,
// RTS and OUT2 on, 8N1 at the configured speed, interrupts off, the FIFO (16550A) on.
Uart16550* UartAttach(const UartConfig& config, Wire* wire);

// The wire behind the UART (tests).
Wire* UartWire(Uart16550* uart);
