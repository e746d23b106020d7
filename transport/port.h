#pragma once
#include <cstdint>

// The serial port interface: one port record per open port, one table of port
// operations filled by the selected driver (UART, FOSSIL, or none), the result word of
// the latest operation, the port table and the exit sweep.

// Result codes of PortResult.
constexpr uint16_t kPortOk = 0;
constexpr uint16_t kPortNoMemory = 8;
constexpr uint16_t kPortNoSlot = 2900;
constexpr uint16_t kPortOverrun = 12901;
constexpr uint16_t kPortParityError = 12902;
constexpr uint16_t kPortFramingError = 12903;
constexpr uint16_t kPortOverflow = 12921;
constexpr uint16_t kPortNothingReceived = 2922;
constexpr uint16_t kPortNothingReceivedFossil = 12922;
constexpr uint16_t kPortFossilReceiveFailed = 12923;
constexpr uint16_t kPortNoFossil = 2950;
constexpr uint16_t kPortFossilLineRefused = 8900;
constexpr uint16_t kPortBadArgument = 8901;
constexpr uint16_t kPortBadThreshold = 18901;
constexpr uint16_t kPortBadBaudUart = 18903;
constexpr uint16_t kPortBadBaudFossil = 8903;
constexpr uint16_t kPortBadFlowOption = 18904;
constexpr uint16_t kPortBadFlowOptionFossil = 8904;
constexpr uint16_t kPortNoDriver = 8905;
constexpr uint16_t kPortNoUart = 8906;
constexpr uint16_t kPortBadParity = 8907;
constexpr uint16_t kPortNotProvided = 18911;

// Option bits of ComPort::options.
constexpr uint16_t kOptRestoreUart = 0x0010;
constexpr uint16_t kOptDropDtrOnClose = 0x0020;
constexpr uint16_t kOptRaiseDtrOnOpen = 0x0040;
constexpr uint16_t kOptSecondPic = 0x1000;
constexpr uint16_t kOptFossilWaitPut = 0x2000;
constexpr uint16_t kOptFossilExactFree = 0x4000;
constexpr uint16_t kOptFossilCountFix = 0x8000;

// Parity values.
constexpr uint8_t kParityNone = 0, kParityOdd = 1, kParityEven = 2, kParityMark = 3,
                  kParitySpace = 4;

// The UART's state as found, written back at the end.
struct UartSnapshot {
  uint8_t ier = 0, mcr = 0, lcr = 0, divisorLow = 0, divisorHigh = 0, fifo = 0;
  void (*vector)() = nullptr;  // the interrupt vector of the port's IRQ
};

struct ComPort;
using PortErrorHandler = void (*)(uint32_t userData, uint16_t code);

struct ComPort {
  uint16_t base = 0;
  uint16_t options = 0;
  uint16_t inSize = 0, inCount = 0;
  uint16_t outSize = 0, outCount = 0;
  uint16_t overflowCount = 0;
  uint16_t swXoffAt = 0, swXonAt = 0;
  uint16_t hwStopAt = 0, hwResumeAt = 0;
  int32_t baud = 0;
  uint8_t* inStart = nullptr;  // input buffer: the interrupt routine writes, PortGetChar reads
  uint8_t* inWrite = nullptr;
  uint8_t* inRead = nullptr;
  uint8_t* inEnd = nullptr;
  uint8_t* outStart = nullptr;  // output buffer: PortPutChar writes, the interrupt routine reads
  uint8_t* outWrite = nullptr;
  uint8_t* outRead = nullptr;
  uint8_t* outEnd = nullptr;
  uint8_t comIndex = 0;
  uint8_t vector = 0;
  uint8_t irq = 0;
  uint8_t enableMask = 0;
  uint8_t tableSlot = 0;
  uint8_t entrySlot = 0;
  uint8_t modemStatus = 0;
  uint8_t modemControl = 0;
  uint8_t lineStatus = 0;
  uint8_t lineControl = 0;
  uint8_t swFlow = 0;
  bool xoffReceived = false, xoffSent = false;
  uint8_t xonChar = 0x11, xoffChar = 0x13;
  bool transmitterIdle = true;
  bool transmitInterruptOn = false;
  bool is8250B = false;
  uint8_t parity = 0, dataBits = 8, stopBits = 1;
  uint8_t lastReceived = 0;
  uint8_t transmitBlocked = 0;
  uint8_t txFlowLevels = 0, txFlowMask = 0;
  uint8_t rxFlowLevels = 0, rxFlowLines = 0;
  bool rxFlowHeld = false;
  bool stripClass = false;
  void (*closeRoutine)(ComPort*& port) = nullptr;
  PortErrorHandler errorHandler = nullptr;
  uint32_t userData = 0;
  UartSnapshot snapshot;
};

// The 29 operations, in slot order.
struct PortDriver {
  void (*portOpen)(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
                   uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options);
  void (*portOpenKeep)(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize);
  void (*portClose)(ComPort*& port);
  void (*portSetLine)(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits,
                      uint8_t stopBits);
  void (*portGetLine)(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                      uint8_t& stopBits, bool fromHardware);
  void (*portSetModem)(ComPort* port, bool dtr, bool rts);
  void (*portGetModem)(ComPort* port, bool& dtr, bool& rts);
  void (*portGetChar)(ComPort* port, uint8_t& ch);
  void (*portPeekChar)(ComPort* port, uint8_t& ch, uint16_t position);
  void (*portPutChar)(ComPort* port, uint8_t ch);
  void (*portStartTransmit)(ComPort* port);
  bool (*portCharReady)(ComPort* port);
  bool (*portTransmitReady)(ComPort* port);
  void (*portSendBreak)(ComPort* port);
  void (*portActivate)(ComPort* port, bool setVector);
  void (*portDeactivate)(ComPort* port, bool restoreVector);
  void (*portSaveUart)(ComPort* port, UartSnapshot& snapshot);
  void (*portRestoreUart)(ComPort* port, const UartSnapshot& snapshot);
  void (*portReportError)(ComPort* port, uint16_t code);
  uint8_t (*portLineStatus)(ComPort* port);
  uint8_t (*portModemStatus)(ComPort* port);
  void (*portSetHardwareFlow)(ComPort* port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                              uint8_t flowOptions);
  uint8_t (*portHardwareFlowState)(ComPort* port);
  void (*portSetSoftwareFlow)(ComPort* port, bool enable, uint16_t xoffAt, uint16_t xonAt,
                              uint8_t flowOptions);
  uint8_t (*portSoftwareFlowState)(ComPort* port);
  void (*portSetXonXoff)(ComPort* port, bool releaseHold, uint8_t xonChar, uint8_t xoffChar);
  void (*portBufferStatus)(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                           uint16_t& outUsed);
  void (*portFlush)(ComPort* port, bool input, bool output);
  void (*portSetAddress)(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector);
};

extern PortDriver portDriver;  // the table in force
extern uint16_t PortResult;    // outcome of the latest port operation

constexpr int kPortTableSlots = 36;
extern ComPort* PortTable[kPortTableSlots + 1];  // slots 1..36; [0] unused

// Driver selection (each overwrites the table).
void SelectUartDriver();
void SelectFossilDriver();
void SelectNoDriver();

// The no-driver's operations: every one sets PortResult to 8905 (slot 18 is the shared
// PortReportError). The ANSI emulator answers status requests through its PortPutChar.
extern const PortDriver kNoDriver;

// The operations, dispatched through the table.
void PortOpen(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
              uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options);
void PortOpenKeep(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize);
void PortClose(ComPort*& port);
void PortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits);
void PortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                 uint8_t& stopBits, bool fromHardware);
void PortSetModem(ComPort* port, bool dtr, bool rts);
void PortGetModem(ComPort* port, bool& dtr, bool& rts);
void PortGetChar(ComPort* port, uint8_t& ch);
void PortPeekChar(ComPort* port, uint8_t& ch, uint16_t position);
void PortPutChar(ComPort* port, uint8_t ch);
void PortStartTransmit(ComPort* port);
bool PortCharReady(ComPort* port);
bool PortTransmitReady(ComPort* port);
void PortSendBreak(ComPort* port);
void PortActivate(ComPort* port, bool setVector);
void PortDeactivate(ComPort* port, bool restoreVector);
void PortSaveUart(ComPort* port, UartSnapshot& snapshot);
void PortRestoreUart(ComPort* port, const UartSnapshot& snapshot);
void PortReportError(ComPort* port, uint16_t code);
uint8_t PortLineStatus(ComPort* port);
uint8_t PortModemStatus(ComPort* port);
void PortSetHardwareFlow(ComPort* port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                         uint8_t flowOptions);
uint8_t PortHardwareFlowState(ComPort* port);
void PortSetSoftwareFlow(ComPort* port, bool enable, uint16_t xoffAt, uint16_t xonAt,
                         uint8_t flowOptions);
uint8_t PortSoftwareFlowState(ComPort* port);
void PortSetXonXoff(ComPort* port, bool releaseHold, uint8_t xonChar, uint8_t xoffChar);
void PortBufferStatus(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                      uint16_t& outUsed);
void PortFlush(ComPort* port, bool input, bool output);
void PortSetAddress(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector);

// Built on the table.
bool PortHasOption(ComPort* port, uint16_t bits);
void PortClearOption(ComPort* port, uint16_t bits);
bool PortDataReady(ComPort* port);
void PortFlushInput(ComPort* port);
void PortFlushOutput(ComPort* port);
uint8_t PortModemBits(ComPort* port, uint8_t keepMask);
bool PortCarrier(ComPort* port);

// The default error handler (does nothing).
void PortDefaultErrorHandler(uint32_t userData, uint16_t code);

// Slot 18 of every driver, the same in each: records code in PortResult, lets a port's own
// handler see it, and takes the class (10000s) off when the port asks for that.
void PortRecordError(ComPort* port, uint16_t code);

// The transport's start-up: ANSI emulator reset, drivers written into the table with the
// no-driver last, port table emptied, exit sweep registered, timers on the BIOS tick.
void TransportStartup();
