#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/pc/machine.h"
#include "platform/pc/uart16550.h"

struct Wire;

// The test binary's board for tests that run the module or its layers: made at the first
// call, it becomes (again) the board the program's view works on.
Machine& TestBoard();

// A board of a test's own, on the virtual clock, nothing plugged in; it is the board the
// program's view works on until the rig goes (the board before it comes back then).
struct MachineRig {
  MachineRig();
  ~MachineRig();
  MachineRig(const MachineRig&) = delete;
  MachineRig& operator=(const MachineRig&) = delete;
  std::unique_ptr<Machine> board;
  Machine* previous = nullptr;
};

// Lets ms of virtual time pass in 1 ms steps, the machine pumping after each.
void MachineRigRun(int64_t ms);

// A UART on an in-memory wire at the usual COM1 address and IRQ.
Uart16550* MachineRigUart(UartVariant variant, int32_t baud = 38400, Wire** wire = nullptr);

// Unmasks irq on the PICs (and the cascade for 8..15).
void MachineRigUnmask(uint8_t irq);
