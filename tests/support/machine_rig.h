#pragma once
#include <cstdint>
#include <string>

#include "platform/pc/uart16550.h"
#include "platform/pc/machine.h"

struct Wire;

// A bare emulated machine for device tests: reset, virtual clock, nothing attached.
void MachineRigStart();

// Lets ms of virtual time pass in 1 ms steps, the machine pumping after each.
void MachineRigRun(int64_t ms);

// A UART on an in-memory wire at the usual COM1 address and IRQ.
Uart16550* MachineRigUart(UartVariant variant, int32_t baud = 38400, Wire** wire = nullptr);

// Unmasks irq on the PICs (and the cascade for 8..15).
void MachineRigUnmask(uint8_t irq);
