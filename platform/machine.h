#pragma once
#include <cstdint>

// The emulated PC underneath the module: the CPU's interrupt flag, the interrupt vector
// table, port I/O dispatched to the devices, software interrupts answered by the BIOS,
// DOS and resident drivers, and the passing of time for the devices.

// --- Interrupt flag -------------------------------------------------------------------
// Clears the flag and returns its previous state; RestoreInterrupts puts a state back
// (and lets pending interrupts in when it sets the flag).
bool DisableInterrupts();
void RestoreInterrupts(bool previous);
bool InterruptsEnabled();

// --- Interrupt vectors ----------------------------------------------------------------
// A vector holds a handler; 0 (nullptr) is the BIOS default that does nothing.
using InterruptHandler = void (*)();
InterruptHandler GetInterruptVector(uint8_t vector);
void SetInterruptVector(uint8_t vector, InterruptHandler handler);

// --- Port I/O -------------------------------------------------------------------------
// An unmapped port reads 0xFF and ignores writes. Both let the machine catch up first.
uint8_t Inp(uint16_t port);
void Outp(uint16_t port, uint8_t value);

// --- Software interrupts --------------------------------------------------------------
struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, es = 0, ds = 0;
  bool carry = false;
  uint8_t ah() const { return ax >> 8; }
  uint8_t al() const { return ax & 0xFF; }
  uint8_t bh() const { return bx >> 8; }
  uint8_t bl() const { return bx & 0xFF; }
  void setAh(uint8_t v) { ax = uint16_t((ax & 0x00FF) | (v << 8)); }
  void setAl(uint8_t v) { ax = uint16_t((ax & 0xFF00) | v); }
  void setBh(uint8_t v) { bx = uint16_t((bx & 0x00FF) | (v << 8)); }
  void setBl(uint8_t v) { bx = uint16_t((bx & 0xFF00) | v); }
};

// Raises software interrupt `number` with the registers: 10h video, 11h equipment,
// 14h FOSSIL (when a driver is resident), 15h system services, 21h DOS, 28h DOS idle,
// 2Fh multiplex. Services nobody answers leave the registers as they are.
void Intr(uint8_t number, Registers& regs);

// Far memory the BIOS ROM exposes, e.g. the machine model byte at F000:FFFE; far
// pointers returned in ES:BX by the system-configuration call read through here too.
uint8_t PeekByte(uint16_t segment, uint16_t offset);

// --- Time -----------------------------------------------------------------------------
// Advances every device to the current time, then delivers pending interrupts.
void MachinePump();

// Blocks until something arrives (a key at the console, data on a wire) or the next timer
// needs a look; at most maxMs milliseconds. With the virtual clock it advances virtual
// time instead and calls the idle hook.
void IdleWait(int maxMs = 55);

// Tests: called from every idle wait under the virtual clock (a scripted caller answers
// the module here).
using IdleHook = void (*)();
void SetIdleHook(IdleHook hook);

// --- Devices --------------------------------------------------------------------------
// A device on the bus: its I/O ports, its clock, and what the idle wait should watch.
struct MachineDevice {
  void* context = nullptr;
  uint16_t firstPort = 0, portCount = 0;                 // I/O range (count 0 for none)
  uint8_t (*read)(void* context, uint16_t offset) = nullptr;
  void (*write)(void* context, uint16_t offset, uint8_t value) = nullptr;
  void (*advance)(void* context, int64_t nowMs) = nullptr;  // time passes up to nowMs
  int (*idleFd)(void* context) = nullptr;                // descriptor to watch, or -1
  int64_t (*nextEventMs)(void* context, int64_t nowMs) = nullptr;  // ms until it needs a look
};
void MachineAddDevice(const MachineDevice& device);

// A resident service for a software interrupt (the FOSSIL driver on 14h); it returns
// false for calls it does not answer.
using SoftwareService = bool (*)(Registers& regs);
void MachineSetService(uint8_t number, SoftwareService service);

// Raises hardware interrupt line irq (0..15) on the PICs, or lowers it.
void MachineSetIrq(uint8_t irq, bool level);

// Builds the machine from the environment: each KRAGRACE_COM<n> connects COM<n> to a
// wire. A setting that cannot be used ends start-up with a message on the local screen
// (exit code 0). Returns true when a wire took standard input and output.
bool MachineStartup();

// Back to the power-on state: flag set, vectors empty, devices and hooks removed.
void MachineReset();
