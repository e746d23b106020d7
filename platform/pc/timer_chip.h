#pragma once
#include <cstdint>

// Channel 0 of the PC's timer chip with the BIOS's IRQ 0 service behind it: about 18.2
// times a second the count of ticks since midnight at 0040:006C goes up by one, and falls
// back to 0 when a day's worth of ticks has passed.
// The machine brings it up to the PC's clock whenever time is looked at (each advance of
// the devices, the idle wait, a move of the virtual clock); between those the count stands,
// so reading it is a memory load.

// Brings the count up to the PC's clock; cheap while no tick is due.
void TimerChipAdvance();

// The count as it stands, without letting the machine catch up.
uint32_t TimerChipCount();

// The PC's clock was set afresh (a change between the real and the virtual clock, the
// machine reset): the next advance takes the count from the time of day anew.
void TimerChipResync();
