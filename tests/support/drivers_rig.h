#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/pc/machine.h"
#include "platform/pc/uart16550.h"

struct Wire;

// A bench for the serial drivers: a fresh machine under the virtual clock (a plain AT),
// the port table empty, every interrupt entry free and the COM address table as at start.
// Ports left open by the previous test are closed first.
void DriversRigStart();

// A UART model on an in-memory wire.
Wire* DriversRigUart(uint16_t base, uint8_t irq, UartVariant variant, int32_t baud = 9600,
                     bool nopace = false);

// The resident FOSSIL driver loaded for COM port index `port`, on an in-memory wire.
Wire* DriversRigFossil(uint8_t port, int32_t baud = 9600, bool nopace = false);

// A probe on the bus at probeBase that passes every register access through to the UART at
// uartBase, records the writes, and can make the line look noisy: injected line status
// error bits show once in the next LSR read, and IIR reports a line status interrupt until
// then (while the UART has that interrupt enabled), as a real chip does for a bad frame.
void DriversRigProbe(uint16_t probeBase, uint16_t uartBase);
void DriversRigInjectLineErrors(uint8_t lsrBits);
// Writes seen since the last clear, as (register offset, value).
std::vector<std::pair<uint8_t, uint8_t>> DriversRigProbeWrites();
void DriversRigClearProbeWrites();
