#pragma once
#include <cstdint>

// The PC's two 8259A interrupt controllers: the master at 20h/21h with IRQ 0..7 on
// vectors 08h..0Fh, the slave at A0h/A1h with IRQ 8..15 on vectors 70h..77h, its output
// cascaded into the master's IR2. Fully nested priority, edge-triggered inputs.

// Power-on state as the BIOS leaves it: both chips initialised, every IRQ unmasked but
// those the BIOS masks (none here), nothing requested or in service.
void PicReset();

// The four I/O ports.
uint8_t PicRead(uint16_t port);
void PicWrite(uint16_t port, uint8_t value);

// The level of input line irq (0..15). A rising edge requests the interrupt; a line that
// falls before the request is acknowledged withdraws it.
void PicSetLine(uint8_t irq, bool level);

// The CPU's acknowledge cycle: the vector of the highest-priority request that may
// interrupt now (marking it in service), or -1 when there is none.
int PicAcknowledge();

// True when PicAcknowledge would give a vector.
bool PicHasRequest();

// What the BIOS's default handler does for an IRQ nobody hooked: a specific end of
// interrupt for the level of vector (for a slave vector on the slave and on the master's
// cascade level), so a spurious vector, with nothing in service at its level, leaves the
// other levels alone.
void PicDefaultEndOfInterrupt(uint8_t vector);
