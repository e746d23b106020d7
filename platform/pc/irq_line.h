#pragma once
#include <cstdint>

// The wire from a chip's interrupt output to an input of an interrupt controller. The
// board fills it in when it puts the chip on; the chip only sets the level. Several
// outputs may share one input (two serial cards on one IRQ): source tells them apart, and
// the board keeps the input high while any of them drives it.
struct IrqLine {
  void* controller = nullptr;
  void (*set)(void* controller, uint8_t input, uint8_t source, bool level) = nullptr;
  uint8_t input = 0;
  uint8_t source = 0;
};

// Drives the line high (an interrupt request) or low; a line connected to nothing does
// nothing.
inline void IrqLineSet(const IrqLine& line, bool level) {
  if (line.set != nullptr) line.set(line.controller, line.input, line.source, level);
}
