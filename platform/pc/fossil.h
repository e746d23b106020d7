#pragma once
#include <cstdint>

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

// Loads the driver for a port (installing the interrupt 14h service the first time);
// the port then owns wire.
bool FossilAttach(const FossilConfig& config, Wire* wire);

// The driver's buffer sizes, as function 1Bh reports them.
constexpr uint16_t kFossilInputSize = 2048;
constexpr uint16_t kFossilOutputSize = 2048;

// Where the driver keeps its ID string.
constexpr uint16_t kFossilSegment = 0x4F00;

// The wire of a loaded port, nullptr when not loaded (tests).
Wire* FossilWire(uint8_t port);
