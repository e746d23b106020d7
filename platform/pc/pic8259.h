#pragma once
#include <cstdint>

// The PC's two 8259A interrupt controllers: the master at 20h/21h with IRQ 0..7 on
// vectors 08h..0Fh, the slave at A0h/A1h with IRQ 8..15 on vectors 70h..77h, its output
// cascaded into the master's IR2. Fully nested priority, edge-triggered inputs.

// One 8259A. Priority is fixed (IR0 highest), the only mode PCs use.
struct Pic8259 {
  uint8_t irr = 0;    // requests not yet acknowledged
  uint8_t isr = 0;    // acknowledged, waiting for end of interrupt
  uint8_t imr = 0;    // 1 = masked
  uint8_t lines = 0;  // input levels, for edge detection
  uint8_t vectorBase = 0;
  bool readIsr = false;  // OCW3 chose ISR for reads of the command port
  int initStep = 0;      // 0 = operating; 2..4 = the next ICW expected at the data port
  bool icw4Needed = false;
  bool single = false;
};

// The pair, initialised as the BIOS leaves them at power-on: every IRQ unmasked, nothing
// requested or in service.
struct PicPair {
  Pic8259 master{.vectorBase = 0x08};
  Pic8259 slave{.vectorBase = 0x70};
};

// A chip's two I/O ports (offset 0: command, 1: data).
uint8_t PicRead(const Pic8259& pic, uint16_t offset);
void PicWrite(PicPair& pics, Pic8259& pic, uint16_t offset, uint8_t value);

// The level of input line irq (0..15). A rising edge requests the interrupt; a line that
// falls before the request is acknowledged withdraws it.
void PicSetLine(PicPair& pics, uint8_t irq, bool level);

// The CPU's acknowledge cycle: the vector of the highest-priority request that may
// interrupt now (marking it in service), or -1 when there is none.
int PicAcknowledge(PicPair& pics);

// True when PicAcknowledge would give a vector.
bool PicHasRequest(const PicPair& pics);

// What the BIOS's default handler does for an IRQ nobody hooked: a specific end of
// interrupt for the level of vector (for a slave vector on the slave and on the master's
// cascade level), so a spurious vector, with nothing in service at its level, leaves the
// other levels alone.
void PicDefaultEndOfInterrupt(PicPair& pics, uint8_t vector);
