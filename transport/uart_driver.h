#pragma once
#include <cstdint>

#include "transport/port.h"

// The UART driver: ports on 8250/16450/16550 serial chips, driven through port I/O and
// their hardware interrupt. Up to eight ports are open at once, each served by one of
// eight interrupt entries.

// Writes the UART operations into the port table.
void SelectUartDriver();

// Frees all eight interrupt entries.
void UartResetEntries();
