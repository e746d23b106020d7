#pragma once
#include <cstdint>

#include "platform/pc/registers.h"

// The system BIOS and the DOS services the machine answers itself: 11h equipment word,
// 15h system services (C0h system configuration), 21h DOS (versions, DESQview probe), 28h
// DOS idle, 2Fh multiplex (Windows probe, release time slice). Multitasker probes find
// none. The machine model is a plain AT (model byte FCh, submodel 1) unless a test picks
// another; the system-configuration table follows it.

struct Bios {
  uint8_t model = 0xFC;
  uint8_t submodel = 0x01;
};

// What a call asks of the machine besides its answer in the registers.
enum class BiosCall : uint8_t { Answered, GivesUpTimeSlice };

BiosCall BiosService(uint8_t number, Registers& regs);

// A byte of the ROM (segment F000): the model byte at F000:FFFE, the system-configuration
// table; 0xFF elsewhere.
uint8_t BiosPeekRom(const Bios& bios, uint16_t segment, uint16_t offset);
