#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/host/com_settings.h"
#include "platform/host/idle_watch.h"
#include "platform/pc/bios.h"
#include "platform/pc/fossil.h"
#include "platform/pc/irq_line.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/registers.h"
#include "platform/pc/speaker.h"
#include "platform/pc/timer_chip.h"
#include "platform/pc/uart16550.h"
#include "platform/pc/video.h"

// The emulated PC underneath the module, as one board (struct Machine below): the CPU's
// interrupt flag and vector table, the bus that dispatches port I/O to the devices on it
// and software interrupts to the services, and the chips. The functions up to the board
// record are the DOS program's view: they work on the board the program runs on
// (MachineUse).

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
// Raises software interrupt `number` with the registers: 10h video, 11h equipment,
// 14h FOSSIL (when a driver is resident), 15h system services, 21h DOS, 28h DOS idle,
// 2Fh multiplex. Services nobody answers leave the registers as they are.
void Intr(uint8_t number, Registers& regs);

// The first megabyte of memory. Segment F000 is the BIOS ROM (the machine model byte at
// F000:FFFE; the far pointer the system-configuration call returns in ES:BX reads through
// here too); 0040:006C..006F is the BIOS tick count. Everything else is plain RAM that
// PokeByte writes, so far buffers handed to a service in ES:DI (FOSSIL functions 18h, 19h
// and 1Bh) live here: put the buffer at kCallerBufferSegment:offset, call, then read it back
// with PeekByte.
uint8_t PeekByte(uint16_t segment, uint16_t offset);
void PokeByte(uint16_t segment, uint16_t offset, uint8_t value);
constexpr uint16_t kCallerBufferSegment = 0x5000;  // free RAM for callers' far buffers

// --- Time -----------------------------------------------------------------------------
// Advances every device to the current time, then delivers pending interrupts.
void MachinePump();

// Blocks until something arrives (a key at the console, data on a wire) or the next device
// event; at most maxMs milliseconds. With the virtual clock it advances virtual time instead
// and calls the idle hook.
void IdleWait(int maxMs);
// The same for a program that has nothing to do: it waits until a tick the program watches
// (MachineWatchTick: a timer it tests can expire, a count of seconds it shows moves on),
// midnight (when the tick count falls back to 0), or kIdleLimitMs at the latest.
void IdleWait();

// A program tests a timer that expires once the BIOS tick count reaches tick, or shows a
// time that moves on then: idle waits end by then. The earliest such tick is kept until the
// count reaches it.
void MachineWatchTick(uint32_t tick);

// The BIOS tick count at 0040:006C: ticks since midnight (about 18.2 a second), back to
// 0 at midnight, kept by the timer's interrupt. Reading it lets the machine catch up
// (MachinePump).
uint32_t BiosTickCount();
// The count as the timer's interrupt last left it, without letting the machine catch up:
// checks made for every character read this, and the machine catches up often enough.
uint32_t BiosTickCountNow();

// Waits ms milliseconds, keeping the machine running and its supervisor looking (which
// may end the program during the wait). With the virtual clock, time advances at once.
void DelayMs(uint32_t ms);

// Tests: called from every idle wait under the virtual clock (a scripted caller answers
// the module here).
using IdleHook = void (*)();
void SetIdleHook(IdleHook hook);

// The program's own checks for the end of a visit (a signal, the line, the console going
// away, the time limit). Every wait of the machine runs them at main level (interrupts on,
// no interrupt handler running): after each look of the idle wait, and from DelayMs. A
// wait wakes when a signal, a descriptor or the console stirs; one the program gives a
// time blocks at most kSuperviseEveryMs. An idle wait with nothing to do blocks up to
// kIdleLimitMs: every end the checks look for wakes it (a signal through the signal pipe,
// a lost line or console through its descriptor, the time limit and the keyboard time-out
// through MachineWatchTick), so the limit only bounds what nothing announces. They do not
// run inside themselves; nullptr runs none.
constexpr int kSuperviseEveryMs = 250;
constexpr int kIdleLimitMs = 1000;
using Supervisor = void (*)();
void MachineSetSupervisor(Supervisor supervisor);
// Runs the supervisor now, when one is set and the machine is at main level.
void MachineSupervise();

// --- Devices --------------------------------------------------------------------------
// A device on the bus: its I/O ports, its clock, what the idle wait should watch, and
// what changed. Machine time is in microseconds (MachineNowUs).
struct MachineDevice {
  void* context = nullptr;
  uint16_t firstPort = 0, portCount = 0;  // I/O range (count 0 for none)
  uint8_t (*read)(void* context, uint16_t offset) = nullptr;
  void (*write)(void* context, uint16_t offset, uint8_t value) = nullptr;
  void (*advance)(void* context, int64_t nowUs) = nullptr;  // time passes up to nowUs
  // Descriptors the idle wait should watch and the poll events wanted on each: fills at
  // most room of watches and returns how many it filled.
  int (*idleFds)(void* context, IdleWatch* watches, int room) = nullptr;
  // Microseconds until the device needs a look, or -1 when only its descriptor can wake it.
  int64_t (*nextEventUs)(void* context, int64_t nowUs) = nullptr;
  // What the idle wait's poll found on the descriptors idleFds gave (revents in order).
  void (*ready)(void* context, const IdleWatch* watches, const short* revents, int count) = nullptr;
  // The program's look at main level (MachinePump): the console reads keys and draws.
  void (*look)(void* context, int64_t nowUs) = nullptr;
  // The machine is about to block for waitUs.
  void (*beforeWait)(void* context, int64_t waitUs) = nullptr;
  // A count that moves whenever something a program could observe changed (a byte moved,
  // a status bit changed). A long run of port reads (and polled service calls) that find
  // every count where it was makes the machine wait for the next device event: code that
  // spins on a status register idles.
  uint32_t (*changes)(void* context) = nullptr;
  void (*release)(void* context) = nullptr;  // called when the machine is reset
};
void MachineAddDevice(const MachineDevice& device);

// Machine time in microseconds: the monotonic clock, or the virtual clock in tests.
int64_t MachineNowUs();

// Waits for the next device event, at most maxUs, without calling the idle hook (a
// service that waits for its line, like the FOSSIL driver's transmit with wait).
void MachineWaitForEvent(int64_t maxUs);

// A resident service for a software interrupt (the FOSSIL driver on 14h). A call it
// answers with nothing new counts as a read that saw no change.
using SoftwareService = ServiceCall (*)(Registers& regs);
void MachineSetService(uint8_t number, SoftwareService service);

// A new output wired to input irq (0..15) of the board's PICs, for a chip to raise its
// interrupt on. Outputs wired to one input share it: the input is high while any of them
// drives it (at most kIrqOutputsPerInput of them).
constexpr int kIrqOutputsPerInput = 32;
IrqLine MachineIrqLine(uint8_t irq);

// --- Serial ports ---------------------------------------------------------------------
// Plugs a UART into the board the program runs on, connected to wire (which it then owns;
// nullptr: nothing plugged in, carrier low), its IRQ output wired to config.irq.
Uart16550* UartAttach(const UartConfig& config, Wire* wire);
// Loads the resident FOSSIL driver for a port (installing the interrupt 14h service the
// first time); the port then owns wire. False for a port out of range or already loaded.
bool FossilAttach(const FossilConfig& config, Wire* wire);

// True once a SIGHUP arrived that was not the console's, and from then on (the signals
// themselves are platform/host/signals.h's).
bool MachineHangUpSeen();

// --- The board -----------------------------------------------------------------------------
constexpr uint32_t kMemorySize = 0x100000;

// Every chip of the PC and the bus that connects them. A board is made once and stays
// where it is (devices hold pointers into it): the program's start makes one, a test
// makes its own.
struct Machine {
  Machine();
  ~Machine();  // the devices plugged in are released (their wires closed)
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The CPU.
  bool interruptFlag = true;
  int nesting = 0;  // interrupt handlers running
  InterruptHandler vectors[256] = {};

  // The bus: the devices on it (the PICs, the console and the signal pipe first, then
  // what is plugged in), the resident services, and what the idle decision counts.
  std::vector<MachineDevice> devices;
  SoftwareService services[256] = {};
  uint32_t changesSeen = 0;  // the devices' change counts, summed, at the last read
  int quietReads = 0;
  bool resting = false;   // the last idle wait ran its time out: the machine is idle
  bool lookOwed = false;  // a wait woke where the supervisor could not look
  int emptyKeyPolls = 0;
  uint32_t videoChangesAtFirstPoll = 0;
  bool advancing = false;
  bool devicesCurrent = false;  // advanced to pumpNowUs, and given nothing since
  int64_t lastLookUs = 0;       // the console's last look, in machine time
  int64_t pumpNowUs = 0;        // the time the devices were last advanced to
  uint32_t clockEpoch = 0;
  bool tickWatched = false;  // MachineWatchTick, until its tick
  uint32_t watchedTick = 0;

  // The IRQ wiring: the outputs wired to each PIC input, and which of them drive it high.
  uint8_t irqOutputs[16] = {};
  uint32_t irqDriven[16] = {};

  // The chips.
  PicPair pics;
  TimerChip timer;
  Bios bios;
  std::vector<uint8_t> memory;  // the first megabyte
  VideoState video;
  Keyboard keyboard;
  Speaker speaker;
  std::vector<std::unique_ptr<Uart16550>> uarts;  // one for each serial port plugged in
  ResidentFossil fossil;                          // resident for the ports it is loaded for

  // The serial ports' settings, read at start-up and kept until the caller's port is
  // connected (platform/pc/com_wiring.h).
  ComSettingsGiven comSettings;

  // The program's hooks.
  IdleHook idleHook = nullptr;
  Supervisor supervisor = nullptr;
  bool supervising = false;
  bool hangUpSeen = false;  // a SIGHUP that was the caller's, not the console's
};

// The board the program's view works on; a test points it at a board of its own. Returns
// the board used until now (nullptr for none).
Machine* MachineUse(Machine* board);
Machine& MachineCurrent();

// Back to the power-on state: flag set, vectors empty, PICs initialised, memory cleared,
// video, keyboard and speaker as at power-on, the devices plugged in (and their wires) and
// the services removed. The idle hook stays: a test sets it before it runs the module.
void MachineReset(Machine& board);
void MachineReset();  // the current board

// The console's copy of the board's video memory (platform/host/console_render.h): the rows
// changed since the last copy (every row while the copy is not whole), the change count, and
// the cursor where the window and the cursor shape put it.
struct ConsoleScreen;
void MachineCopyScreen(Machine& board, ConsoleScreen& screen);

// The model byte and submodel the BIOS reports (a plain AT, FCh 01h, at power-on).
void BiosSetModel(uint8_t model, uint8_t submodel);
