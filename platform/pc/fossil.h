#pragma once
#include <cstdint>
#include <memory>

#include "platform/pc/registers.h"
#include "platform/pc/serial_line.h"

struct Wire;

// A resident FOSSIL driver (FSC-0015 revision 5) answering interrupt 14h, functions 00h to
// 1Bh, for the COM ports it is loaded for. Each port has the driver's own input and output
// buffers and moves characters at the line speed of its setting over its wire, like the
// UART would. Function 04h answers AX = 1954h only for a port the driver is loaded for.
//
// Far buffers (functions 18h, 19h and 1Bh) are read and written through the machine's
// memory: the caller puts ES:DI on a buffer in RAM (kCallerBufferSegment in
// platform/pc/machine.h is free for this), makes the call and reads the result back with
// PeekByte. The information block of 1Bh is the 19-byte layout of FSC-0015: its ID string
// pointer (offset 4) points into the driver's own memory and reads through PeekByte too.

struct FossilConfig {
  uint8_t port = 0;      // 0 = COM1 .. 7 = COM8
  int32_t baud = 38400;  // the speed the BBS left the port at
  bool nopace = false;
};

// The driver's buffer sizes, as function 1Bh reports them.
constexpr uint16_t kFossilInputSize = 2048;
constexpr uint16_t kFossilOutputSize = 2048;

// Where the driver keeps its ID string.
constexpr uint16_t kFossilSegment = 0x4F00;

constexpr int kFossilPorts = 8;

// One port the driver is loaded for.
struct FossilPort {
  FossilConfig config;
  // The line at the speed of function 00h (clockHz, divisor 1) with its low five bits as
  // the frame; its receive ring is the driver's input buffer, which never overruns: when
  // it is full, characters wait on the wire.
  SerialLine line;
  bool initialised = false;
  bool breakOn = false;
  uint8_t flow = 0;  // function 0Fh
  bool xoffReceived = false;
  bool xoffSent = false;
  bool checkCtrlC = false;          // function 10h bit 0
  bool transmitterStopped = false;  // function 10h bit 1
  bool ctrlCSeen = false;
  // The output buffer; its first byte stays in it while it is on the line.
  SerialRing output;
  // Moves whenever something a program could observe changed (a byte moved, a buffer
  // filled or emptied).
  uint32_t changes = 0;
};

// What the board connects the driver to: the machine's memory (far buffers, the ID
// string), its keyboard buffer and screen (the functions without a port), and its waits.
struct FossilBoard {
  void* context = nullptr;
  uint8_t (*peek)(void* context, uint16_t segment, uint16_t offset) = nullptr;
  void (*poke)(void* context, uint16_t segment, uint16_t offset, uint8_t value) = nullptr;
  // A key waiting (asking lets the machine run, and a program asking in a loop idles);
  // the next byte of the keyboard buffer.
  bool (*keyPressed)(void* context) = nullptr;
  uint8_t (*readKey)(void* context) = nullptr;
  // The screen: a character through the BIOS teletype; the cursor in screen coordinates
  // from 0,0 at the top left.
  void (*writeChar)(void* context, uint8_t ch) = nullptr;
  void (*setCursor)(void* context, int column, int row) = nullptr;
  void (*getCursor)(void* context, int& column, int& row) = nullptr;
  uint8_t screenColumns = 80, screenRows = 25;
  // The machine catches up; it waits for the next event of the line (at most maxUs); it
  // idles up to maxMs (the program has nothing to do until a key comes).
  void (*pump)(void* context) = nullptr;
  void (*waitForEvent)(void* context, int64_t maxUs) = nullptr;
  void (*idleWait)(void* context, int maxMs) = nullptr;
};

// The driver: the ports it is loaded for and what the keyboard peek holds back.
struct ResidentFossil {
  FossilBoard board;
  std::unique_ptr<FossilPort> ports[kFossilPorts];
  bool resident = false;  // its ID string is in memory
  // A key the keyboard peek (0Dh) took out of the buffer; the keyboard read (0Eh) gives it.
  bool keyWaiting = false;
  uint16_t waitingKey = 0;
};

// Loads the driver for a port at nowUs; the port then owns wire. nullptr when the port is
// out of range or already loaded (or no memory is left).
FossilPort* FossilLoad(ResidentFossil& driver, const FossilConfig& config, Wire* wire,
                       int64_t nowUs);

// Interrupt 14h.
ServiceCall FossilService(ResidentFossil& driver, Registers& regs);

// Time passes for a port up to nowUs: characters cross its line.
void FossilAdvance(FossilPort& port, int64_t nowUs);

// Microseconds until a port needs a look (-1: only its wire can wake it).
int64_t FossilNextEventUs(const FossilPort& port, int64_t nowUs);

// Unloaded: the port lets its wire go.
void FossilUnload(FossilPort& port);
