#pragma once
#include <cstdint>

#include "platform/pc/machine.h"

// The BIOS and DOS services the machine answers itself: 10h video, 11h equipment word,
// 15h system services (C0h system configuration), 21h DOS (versions, DESQview probe),
// 28h DOS idle, 2Fh multiplex (Windows probe, release time slice). Multitasker probes
// find none; idle calls become the machine's idle wait.
void BiosService(uint8_t number, Registers& regs);

// The machine model: a plain AT (model byte FCh, submodel 1) unless a test picks
// another; the system-configuration table follows it.
void BiosSetModel(uint8_t model, uint8_t submodel);
uint8_t BiosPeekRom(uint16_t segment, uint16_t offset);
