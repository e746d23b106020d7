#pragma once
#include <cstdint>

// Where a PC puts the UART of each COM port and which IRQ line it drives: COM1 to COM4 at
// their usual addresses, COM5 to COM8 where multi-port cards commonly sit. A PS/2 with
// Micro Channel has COM3 and COM4 elsewhere.

struct ComPortWiring {
  uint16_t base;
  uint8_t irq;
};

constexpr int kComPortCount = 8;
constexpr ComPortWiring kComPortWiring[kComPortCount] = {{0x3F8, 4},  {0x2F8, 3},  {0x3E8, 4},
                                                         {0x2E8, 3},  {0x4220, 3}, {0x4228, 3},
                                                         {0x5220, 3}, {0x5228, 3}};
constexpr ComPortWiring kPs2Com3 = {0x3220, 3}, kPs2Com4 = {0x3228, 3};

// A PS/2 with Micro Channel (COM3 and COM4 at kPs2Com3 and kPs2Com4), by the model and
// submodel bytes of the BIOS's system-configuration table: a model below FCh, or FCh with a
// submodel above 3; a submodel with bit 7 set is none.
constexpr bool ComPs2Model(uint8_t model, uint8_t submodel) {
  if (submodel & 0x80) return false;
  return model < 0xFC || (model == 0xFC && submodel > 3);
}

// The interrupt vector of an IRQ line: 08h-0Fh on the master controller, 70h-77h on the
// slave.
constexpr uint8_t ComIrqVector(uint8_t irq) {
  return uint8_t(irq < 8 ? 0x08 + irq : 0x70 + (irq - 8));
}

// The IRQ line whose interrupt arrives on vector (the inverse of ComIrqVector).
constexpr uint8_t ComVectorIrq(uint8_t vector) {
  return uint8_t(vector <= 0x0F ? vector - 0x08 : vector - 0x70 + 8);
}
