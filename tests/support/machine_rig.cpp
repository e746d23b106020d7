/*
 * Chooses the board the program works on, either one shared by the test binary or one owned by a
 * MachineRig, and lets tests pass virtual time and reach its UART and interrupts.
 */
#include "tests/support/machine_rig.h"

#include "platform/host/clock.h"
#include "platform/host/wire.h"

Machine& TestBoard() {
  static Machine* const board = new Machine;  // lives as long as the test binary
  MachineUse(board);
  return *board;
}

MachineRig::MachineRig() : board(std::make_unique<Machine>()) {
  UseVirtualClock(12 * 3600 * 1000);
  previous = MachineUse(board.get());
}

MachineRig::~MachineRig() {
  board.reset();
  MachineUse(previous != nullptr ? previous : &TestBoard());
}

void MachineRigRun(int64_t ms) {
  for (int64_t i = 0; i < ms; ++i) {
    AdvanceVirtualClock(1);
    MachinePump();
  }
}

Uart16550* MachineRigUart(UartVariant variant, int32_t baud, Wire** wire) {
  Wire* w = WireOpenMemory();
  if (wire != nullptr) *wire = w;
  UartConfig config;
  config.variant = variant;
  config.baud = baud;
  return UartAttach(config, w);
}

void MachineRigUnmask(uint8_t irq) {
  if (irq < 8) {
    Outp(0x21, uint8_t(Inp(0x21) & ~(1u << irq)));
  } else {
    // irq 10 clears bit 2 here; the second PIC reports through IRQ 2 of the first, so that bit is
    // cleared too.
    Outp(0xA1, uint8_t(Inp(0xA1) & ~(1u << (irq - 8))));
    Outp(0x21, uint8_t(Inp(0x21) & ~0x04));
  }
}
