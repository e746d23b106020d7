#include "transport/fossil_driver.h"

#include <new>

#include "platform/pc/machine.h"

namespace {

constexpr uint8_t kFossilInterrupt = 0x14;

// The functions of the resident driver.
constexpr uint8_t kSetSpeed = 0x00, kTransmitWait = 0x01, kReceive = 0x02, kStatus = 0x03,
                  kInitialise = 0x04, kDeinitialise = 0x05, kSetDtr = 0x06, kPurgeOutput = 0x09,
                  kPurgeInput = 0x0A, kTransmitNoWait = 0x0B, kFlowControl = 0x0F,
                  kDriverInfo = 0x1B;
constexpr uint16_t kFossilSignature = 0x1954;

constexpr int kFirstFossilSlot = 9, kLastFossilSlot = 36;
constexpr uint16_t kOpenOptions = 0x0077 | 0xA000;
constexpr uint16_t kNoBuffer = 65535;

// Status bytes from functions 01h and 03h are kept through these masks.
constexpr uint8_t kModemStatusMask = 0xFF, kLineStatusMask = 0xFF;

// The driver information block as this driver asks for it, and its fields.
constexpr uint16_t kInfoSize = 21;
constexpr int kInfoInSize = 8, kInfoInFree = 10, kInfoOutSize = 12, kInfoOutFree = 14,
              kInfoSpeed = 18;

// Speeds by speed code (bits 5..7 of the line setting), and codes by speed div 10.
constexpr int32_t kSpeedByCode[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};
struct SpeedCode {
  int32_t tens;
  uint8_t code;
};
constexpr SpeedCode kCodeBySpeed[8] = {{30, 2},  {60, 3},  {120, 4},  {240, 5},
                                       {480, 6}, {960, 7}, {1920, 0}, {3840, 1}};
constexpr uint8_t kParityCode[3] = {0, 1, 3};  // None, Odd, Even

// The one register block every call goes through.
Registers regs;

void Call(uint8_t function, uint8_t argument, uint16_t dx) {
  regs.setAh(function);
  regs.setAl(argument);
  regs.dx = dx;
  Intr(kFossilInterrupt, regs);
}

void Call(ComPort* port, uint8_t function, uint8_t argument = 0) {
  Call(function, argument, port->comIndex);
}

void FossilReportError(ComPort* port, uint16_t code) {
  PortResult = code;
  if (port == nullptr) return;
  if (port->errorHandler != nullptr && port->errorHandler != PortDefaultErrorHandler)
    port->errorHandler(port->userData, code);
  if (port->stripClass) PortResult = PortResult % 10000;
}

// Function 03h: AH line status, AL modem status.
void StatusCall(ComPort* port) {
  Call(port, kStatus);
  port->modemStatus = regs.al() & kModemStatusMask;
  port->lineStatus = regs.ah() & kLineStatusMask;
}

uint16_t Word(const uint8_t* block, int offset) {
  return uint16_t(block[offset] | (block[offset + 1] << 8));
}

// Function 1Bh into a far block filled with FFh beforehand, copied back afterwards.
void DriverInfo(ComPort* port, uint8_t (&block)[kInfoSize]) {
  for (uint16_t i = 0; i < kInfoSize; ++i) PokeByte(kCallerBufferSegment, i, 0xFF);
  regs.cx = kInfoSize;
  regs.es = kCallerBufferSegment;
  regs.di = 0;
  Call(port, kDriverInfo);
  for (uint16_t i = 0; i < kInfoSize; ++i) block[i] = PeekByte(kCallerBufferSegment, i);
}

// AL bits 0 and 3 of function 0Fh for the software flow the port asked for.
uint8_t SoftwareFlowBits(const ComPort* port) {
  return uint8_t(((port->swFlow & 0x02) ? 0x01 : 0) | ((port->swFlow & 0x01) ? 0x08 : 0));
}

void ReleasePort(ComPort*& port) {
  const uint8_t slot = port->tableSlot;
  delete port;
  port = nullptr;
  if (slot >= 1 && slot <= kPortTableSlots) PortTable[slot] = nullptr;
}

// --- The operations ---------------------------------------------------------------------

void FossilPortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                       uint8_t& stopBits, bool fromHardware) {
  if (!fromHardware) {
    baud = port->baud;
    parity = port->parity;
    dataBits = port->dataBits;
    stopBits = port->stopBits;
    return;
  }
  uint8_t block[kInfoSize];
  DriverInfo(port, block);
  baud = kSpeedByCode[block[kInfoSpeed] >> 5];
  parity = kParityNone;
  dataBits = 8;
  stopBits = 1;
}

void FossilPortClose(ComPort*& port) {
  PortResult = kPortOk;
  if (port == nullptr) return;
  Call(port, kDeinitialise);
  ReleasePort(port);
}

void FossilPortOpenKeep(ComPort*& port, uint8_t comIndex, uint16_t, uint16_t) {
  PortResult = kPortOk;
  port = nullptr;
  regs.bx = 0;
  Call(kInitialise, 0, comIndex);
  if (regs.ax != kFossilSignature) {
    PortResult = kPortNoFossil;
    return;
  }
  ComPort* p = new (std::nothrow) ComPort;
  if (p == nullptr) {
    PortResult = kPortNoMemory;
    return;
  }
  int slot = kFirstFossilSlot;
  while (slot <= kLastFossilSlot && PortTable[slot] != nullptr) ++slot;
  if (slot > kLastFossilSlot) {
    delete p;
    PortResult = kPortNoSlot;
    return;
  }
  PortTable[slot] = p;
  p->tableSlot = uint8_t(slot);
  p->comIndex = comIndex;
  p->modemControl = 0;
  p->swFlow = 0;
  p->xoffReceived = p->xoffSent = false;
  p->xonChar = 0x11;
  p->xoffChar = 0x13;
  p->txFlowMask = 0;
  p->rxFlowLines = 0;
  p->rxFlowHeld = false;
  p->transmitBlocked = 0;
  p->options = kOpenOptions;
  p->transmitterIdle = true;
  p->lineStatus = 0;
  p->closeRoutine = FossilPortClose;
  p->errorHandler = PortDefaultErrorHandler;
  p->userData = 0;
  p->stripClass = false;
  p->inSize = p->outSize = kNoBuffer;
  p->inCount = p->outCount = 0;
  FossilPortGetLine(p, p->baud, p->parity, p->dataBits, p->stopBits, true);
  port = p;
}

void FossilPortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits,
                       uint8_t stopBits) {
  PortResult = kPortOk;
  const int32_t tens = (baud != 0 ? baud : port->baud) / 10;
  int speedCode = -1;
  for (const SpeedCode& entry : kCodeBySpeed)
    if (entry.tens == tens) speedCode = entry.code;
  if (speedCode < 0) {
    if (baud != 0) return FossilReportError(port, kPortBadBaudFossil);
    speedCode = 0;  // an unlisted speed kept from the record is programmed as 19200
  }
  if (parity == kParityMark || parity == kParitySpace)
    return FossilReportError(port, kPortBadParity);
  // Values outside the tables are brought into range so they cannot spill into other fields.
  if (parity > kParitySpace) parity = kParityNone;
  dataBits = uint8_t(((dataBits - 5) & 3) + 5);
  stopBits = uint8_t(((stopBits - 1) & 1) + 1);
  const uint8_t setting =
      uint8_t(speedCode * 32 + kParityCode[parity] * 8 + (stopBits - 1) * 4 + (dataBits - 5));
  const uint16_t before = uint16_t((kSetSpeed << 8) | setting);
  Call(kSetSpeed, setting, port->comIndex & 7);
  if (regs.ax == before) return FossilReportError(port, kPortFossilLineRefused);
  if (baud != 0) port->baud = baud;
  port->parity = parity;
  port->dataBits = dataBits;
  port->stopBits = stopBits;
}

void FossilPortOpen(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity,
                    uint8_t dataBits, uint8_t stopBits, uint16_t inSize, uint16_t outSize,
                    uint16_t options) {
  FossilPortOpenKeep(port, comIndex, inSize, outSize);
  if (PortResult != kPortOk) return;
  FossilPortSetLine(port, baud, parity, dataBits, stopBits);
  if (PortResult != kPortOk) {
    const uint16_t code = PortResult;
    ReleasePort(port);  // the resident driver stays initialised
    PortResult = code;
    return;
  }
  port->options = options;
}

void FossilPortSetModem(ComPort* port, bool dtr, bool rts) {
  Call(port, kSetDtr, dtr ? 1 : 0);
  port->modemControl = uint8_t((port->modemControl & ~0x03) | (dtr ? 0x01 : 0) | (rts ? 0x02 : 0));
}

void FossilPortGetModem(ComPort* port, bool& dtr, bool& rts) {
  FossilReportError(port, kPortNotProvided);
  dtr = true;
  rts = true;
}

bool FossilPortCharReady(ComPort* port) {
  StatusCall(port);
  return (port->lineStatus & 0x01) != 0;
}

bool FossilPortTransmitReady(ComPort* port) {
  StatusCall(port);
  return (port->lineStatus & 0x20) != 0;
}

void FossilPortGetChar(ComPort* port, uint8_t& ch) {
  PortResult = kPortOk;
  if (!FossilPortCharReady(port)) return FossilReportError(port, kPortNothingReceivedFossil);
  Call(port, kReceive);
  if ((regs.ah() & 0x07) == 0x07) {
    ch = 255;
    return FossilReportError(port, kPortFossilReceiveFailed);
  }
  ch = regs.al();
  port->lineStatus = regs.ah();
}

void FossilPortPutChar(ComPort* port, uint8_t ch) {
  PortResult = kPortOk;
  if (port->options & kOptFossilWaitPut) {
    Call(port, kTransmitWait, ch);
    port->lineStatus = regs.ah();
    port->modemStatus = regs.al();
    return;
  }
  Call(port, kTransmitNoWait, ch);
  if (regs.ax == 0) FossilReportError(port, kPortOverflow);
}

void FossilPortNotProvided(ComPort* port) {
  FossilReportError(port, kPortNotProvided);
}
void FossilPortActivate(ComPort*, bool) {}
void FossilPortSaveUart(ComPort*, UartSnapshot&) {}
void FossilPortRestoreUart(ComPort*, const UartSnapshot&) {}

uint8_t FossilPortLineStatus(ComPort* port) {
  StatusCall(port);
  return port->lineStatus;
}

uint8_t FossilPortModemStatus(ComPort* port) {
  StatusCall(port);
  return port->modemStatus;
}

void FossilPortSetHardwareFlow(ComPort* port, bool enable, uint16_t, uint16_t,
                               uint8_t flowOptions) {
  PortResult = kPortOk;
  if (!enable) {
    Call(port, kFlowControl, SoftwareFlowBits(port));
    port->rxFlowLines = 0;
    return;
  }
  if ((flowOptions & 0x0A) != 0x0A) return FossilReportError(port, kPortBadFlowOptionFossil);
  Call(port, kFlowControl, uint8_t(0x02 | SoftwareFlowBits(port)));
  port->rxFlowLines = 1;
}

uint8_t FossilPortHardwareFlowState(ComPort* port) {
  return port->rxFlowLines == 1 ? 1 : 0;
}

void FossilPortSetSoftwareFlow(ComPort* port, bool enable, uint16_t, uint16_t,
                               uint8_t flowOptions) {
  PortResult = kPortOk;
  const uint8_t hardware = port->rxFlowLines == 1 ? 0x02 : 0x00;
  if (!enable) {
    Call(port, kFlowControl, hardware);
    port->swFlow = 0;
    return;
  }
  const uint8_t bits =
      uint8_t(((flowOptions & 0x02) ? 0x01 : 0) | ((flowOptions & 0x01) ? 0x08 : 0) | hardware);
  Call(port, kFlowControl, bits);
  port->swFlow = flowOptions;
}

uint8_t FossilPortSoftwareFlowState(ComPort* port) {
  return port->swFlow != 0 ? 1 : 0;
}

void FossilPortSetXonXoff(ComPort* port, bool, uint8_t, uint8_t) {
  FossilPortNotProvided(port);
}

void FossilPortBufferStatus(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                            uint16_t& outUsed) {
  uint8_t block[kInfoSize];
  DriverInfo(port, block);
  const uint16_t inSize = Word(block, kInfoInSize), inFreeCount = Word(block, kInfoInFree);
  const uint16_t outSize = Word(block, kInfoOutSize), outFreeCount = Word(block, kInfoOutFree);
  inFree = inFreeCount;
  inUsed = uint16_t(inSize - inFreeCount);
  outUsed = uint16_t(outSize - outFreeCount);
  if ((port->options & kOptFossilCountFix) && outUsed == 1) outUsed = 0;
  if (port->options & kOptFossilExactFree) {
    outFree = outFreeCount;
    if ((port->options & kOptFossilCountFix) && outFreeCount == uint16_t(outSize - 1))
      outFree = outSize;
  } else {
    outFree = outSize != 0 && uint32_t(outFreeCount) * 100 / outSize > 90 ? 65535 : 0;
  }
}

void FossilPortFlush(ComPort* port, bool input, bool output) {
  if (input) Call(port, kPurgeInput);
  if (output) Call(port, kPurgeOutput);
}

void FossilPortSetAddress(uint8_t, uint16_t, uint8_t, uint8_t) {
  FossilReportError(nullptr, kPortNotProvided);
}

}  // namespace

void SelectFossilDriver() {
  // Peek and transmit start have no FOSSIL counterpart: they keep the no-driver's.
  PortDriver driver = kNoDriver;
  driver.portOpen = FossilPortOpen;
  driver.portOpenKeep = FossilPortOpenKeep;
  driver.portClose = FossilPortClose;
  driver.portSetLine = FossilPortSetLine;
  driver.portGetLine = FossilPortGetLine;
  driver.portSetModem = FossilPortSetModem;
  driver.portGetModem = FossilPortGetModem;
  driver.portGetChar = FossilPortGetChar;
  driver.portPutChar = FossilPortPutChar;
  driver.portCharReady = FossilPortCharReady;
  driver.portTransmitReady = FossilPortTransmitReady;
  driver.portSendBreak = FossilPortNotProvided;
  driver.portActivate = FossilPortActivate;
  driver.portDeactivate = FossilPortActivate;
  driver.portSaveUart = FossilPortSaveUart;
  driver.portRestoreUart = FossilPortRestoreUart;
  driver.portReportError = FossilReportError;
  driver.portLineStatus = FossilPortLineStatus;
  driver.portModemStatus = FossilPortModemStatus;
  driver.portSetHardwareFlow = FossilPortSetHardwareFlow;
  driver.portHardwareFlowState = FossilPortHardwareFlowState;
  driver.portSetSoftwareFlow = FossilPortSetSoftwareFlow;
  driver.portSoftwareFlowState = FossilPortSoftwareFlowState;
  driver.portSetXonXoff = FossilPortSetXonXoff;
  driver.portBufferStatus = FossilPortBufferStatus;
  driver.portFlush = FossilPortFlush;
  driver.portSetAddress = FossilPortSetAddress;
  portDriver = driver;
}
