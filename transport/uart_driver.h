#pragma once
#include <cstdint>

#include "platform/pc/machine.h"
#include "transport/port.h"

// The UART driver: ports on 8250-family serial chips, programmed through port I/O and
// served from their hardware interrupt through the two 8259A controllers. Up to eight
// ports are open at once; the port in PortTable slot j is served by interrupt entry j.

// Where each COM port's UART sits and how its interrupt reaches the CPU.
struct ComAddress {
  uint16_t base = 0;
  uint8_t irq = 0;
  uint8_t vector = 0;
};
constexpr int kComPorts = 8;
extern ComAddress ComAddressTable[kComPorts];  // COM1..COM8, changed by PortSetAddress

// How COM3 and COM4 find their addresses at open.
constexpr uint8_t kCom34Ps2 = 0;       // the PS/2 set
constexpr uint8_t kCom34Standard = 1;  // the standard set
constexpr uint8_t kCom34ByTest = 2;    // decided by the PS/2 test (initial)
constexpr uint8_t kCom34AsTable = 3;   // the table as PortSetAddress left it
extern uint8_t Com34AddressMode;

// Back to the initial address table and address mode.
void UartResetAddressTable();

// The kinds UartKind reports, and the names the system gives them.
constexpr uint8_t kUartNone = 0, kUart8250B = 1, kUart16450 = 2, kUart16550 = 3, kUart16550A = 4;
extern const char* const kUartKindNames[5];

// True when the registers at base look like a UART.
bool UartPresent(uint16_t base);

// Detects the UART at base (0..4 above). A FIFO found off is left off; one found on stays
// on with receive trigger 14.
uint8_t UartKind(uint16_t base, bool testPresence);

// True when the BIOS describes a PS/2 machine that puts COM3 and COM4 at 3220h/3228h.
bool Ps2Machine();

// The eight interrupt entry routines (1..8) and whether each is taken by an open port.
constexpr int kInterruptEntries = 8;
InterruptHandler InterruptEntry(uint8_t entry);
bool InterruptEntryInUse(uint8_t entry);

// Frees all eight interrupt entries.
void UartResetEntries();

// Writes the UART operations into the port table.
void SelectUartDriver();

// PortSaveUart also takes the snapshot of a COM index whose port is not open yet: a record
// whose base is 0 names its UART by comIndex, at the address ComAddressTable holds now.
