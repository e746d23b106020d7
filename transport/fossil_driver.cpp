/*
 * Carries out serial port operations by calling a resident FOSSIL driver through interrupt 14h and
 * translating between its registers and the ComPort record. SelectFossilDriver puts these
 * functions into a copy of the no-driver table and makes it the current one; callers then reach
 * them through portDriver. Opening allocates a record, enters it in PortTable and sets the line;
 * closing undoes this. The record remembers flow settings and the last status, because one flow
 * call sets hardware and software flow together. Success or failure travels in PortResult, which
 * FossilPortOpen tests after each of its steps.
 */
#include "transport/fossil_driver.h"

#include <new>

#include "platform/pc/fossil_functions.h"
#include "platform/pc/machine.h"
#include "platform/pc/uart_registers.h"

namespace {

// Opened ports take the first free PortTable entry in this range, so at most 28 can be open here
// at once.
constexpr int kFirstFossilSlot = 9, kLastFossilSlot = 36;
// In force from FossilPortOpenKeep on; FossilPortOpen puts the caller's options in their place
// only after the line is set.
constexpr uint16_t kOpenOptions = 0x0077 | 0xA000;
// Recorded as both buffer sizes, since no buffers are allocated here and the sizes passed to open
// are ignored.
constexpr uint16_t kNoBuffer = 65535;

// Status bytes from functions 01h and 03h are kept through these masks.
constexpr uint8_t kModemStatusMask = 0xFF, kLineStatusMask = 0xFF;

// The driver information block as this driver asks for it (more than the 19 bytes the
// driver fills, the rest left as they were).
constexpr uint16_t kInfoSize = 21;
// What the block holds before the call.
constexpr uint8_t kInfoFill = 0xFF;

// Speed codes by speed div 10.
struct SpeedCode {
  // The division drops the last digit, so 300 and 305 both give 30.
  int32_t tens;
  uint8_t code;
};
// Code 0 is a real speed (19200), so a failed search has to be marked by something other than 0.
constexpr SpeedCode kCodeBySpeed[8] = {{30, 2},  {60, 3},  {120, 4},  {240, 5},
                                       {480, 6}, {960, 7}, {1920, 0}, {3840, 1}};
// Indexed by the parity value. FossilPortSetLine refuses mark and space and replaces larger values
// before it indexes here.
constexpr uint8_t kParityCode[3] = {kFossilParityNone, kFossilParityOdd, kFossilParityEven};

// One call of interrupt 14h: AH the function, AL its argument, DX the port, and the other
// registers as given (BX, CX, ES:DI where a function needs them); the registers as the
// driver left them come back.
Registers Call(uint8_t function, uint8_t argument, uint16_t dx, Registers regs = {}) {
  regs.setAh(function);
  regs.setAl(argument);
  regs.dx = dx;
  Intr(kFossilInterrupt, regs);
  return regs;
}

// Takes DX from the record, so it needs an open port; before a record exists the other form must
// be used.
Registers Call(ComPort* port, uint8_t function, uint8_t argument = 0, Registers regs = {}) {
  return Call(function, argument, port->comIndex, regs);
}

// Function 03h: AH line status, AL modem status.
void StatusCall(ComPort* port) {
  const Registers regs = Call(port, kFossilStatus);
  port->modemStatus = regs.al() & kModemStatusMask;
  port->lineStatus = regs.ah() & kLineStatusMask;
}

// Low byte first: bytes 00h 10h give 1000h, which is 4096.
uint16_t Word(const uint8_t* block, int offset) {
  return uint16_t(block[offset] | (block[offset + 1] << 8));
}

// Function 1Bh into a far block filled with FFh beforehand, copied back afterwards.
void DriverInfo(ComPort* port, uint8_t (&block)[kInfoSize]) {
  for (uint16_t i = 0; i < kInfoSize; ++i) PokeByte(kCallerBufferSegment, i, kInfoFill);
  Registers regs;
  regs.cx = kInfoSize;
  regs.es = kCallerBufferSegment;
  regs.di = 0;
  Call(port, kFossilDriverInfo, 0, regs);
  // A word the driver did not write comes back as 65535 because of the fill.
  for (uint16_t i = 0; i < kInfoSize; ++i) block[i] = PeekByte(kCallerBufferSegment, i);
}

// AL bits 0 and 3 of function 0Fh for the software flow the port asked for.
uint8_t SoftwareFlowBits(const ComPort* port) {
  // Bit 1 of swFlow obeys a received XOFF and bit 0 sends one; a value of 3 sets both, 0 neither.
  return uint8_t(((port->swFlow & 0x02) ? kFossilFlowObeyXoff : 0) |
                 ((port->swFlow & 0x01) ? kFossilFlowSendXoff : 0));
}

void ReleasePort(ComPort*& port) {
  // Read before the delete, as the record is gone when the table entry is cleared.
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
  baud = kFossilSpeedByCode[block[kFossilInfoSpeed] >> kFossilSpeedShift];
  // Only the speed is taken from the driver; the format is reported as 8 data bits, no parity, 1
  // stop bit.
  parity = kParityNone;
  dataBits = 8;
  stopBits = 1;
}

void FossilPortClose(ComPort*& port) {
  PortResult = kPortOk;
  if (port == nullptr) return;
  // Must come before the release, because the call reads the port number from the record.
  Call(port, kFossilDeinitialise);
  ReleasePort(port);
}

void FossilPortOpenKeep(ComPort*& port, uint8_t comIndex, uint16_t, uint16_t) {
  PortResult = kPortOk;
  // Stays null until the record is complete, so a failed open leaves the caller with null and the
  // reason in PortResult.
  port = nullptr;
  if (Call(kFossilInitialise, 0, comIndex).ax != kFossilSignature) {
    PortResult = kPortNoFossil;
    return;
  }
  ComPort* p = new (std::nothrow) ComPort;
  if (p == nullptr) {
    PortResult = kPortNoMemory;
    return;
  }
  // Entries are tried in ascending order; the record enters the table only once a free one is
  // found, so a failure here just deletes it.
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
  // Fills the record's own line fields through the reference parameters. It needs comIndex, so it
  // has to follow that assignment.
  FossilPortGetLine(p, p->baud, p->parity, p->dataBits, p->stopBits, true);
  port = p;
}

void FossilPortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits,
                       uint8_t stopBits) {
  PortResult = kPortOk;
  // A baud of 0 means keep the recorded speed. For 19200 the search key is 1920, which gives code
  // 0.
  const int32_t tens = (baud != 0 ? baud : port->baud) / 10;
  int speedCode = -1;
  for (const SpeedCode& entry : kCodeBySpeed)
    if (entry.tens == tens) speedCode = entry.code;
  if (speedCode < 0) {
    if (baud != 0) return PortRecordError(port, kPortBadBaudFossil);
    speedCode = 0;  // an unlisted speed kept from the record is programmed as 19200
  }
  if (parity == kParityMark || parity == kParitySpace) return PortRecordError(port, kPortBadParity);
  // Values outside the tables are brought into range so they cannot spill into other fields.
  if (parity > kParitySpace) parity = kParityNone;
  // Wraps into 5..8: 8 stays 8, while 9 becomes (4 & 3) + 5 = 5. Stop bits likewise wrap into
  // 1..2, so 3 becomes 1.
  dataBits = uint8_t(((dataBits - 5) & 3) + 5);
  stopBits = uint8_t(((stopBits - 1) & 1) + 1);
  const uint8_t setting =
      uint8_t((speedCode << kFossilSpeedShift) | (kParityCode[parity] << kFossilParityShift) |
              (stopBits == 2 ? kFossilTwoStopBits : 0) | (dataBits - 5));
  // AX as it goes into the call. Finding the same value afterwards means the driver returned no
  // status, which is taken as a refusal.
  const uint16_t before = uint16_t((kFossilSetSpeed << 8) | setting);
  if (Call(kFossilSetSpeed, setting, port->comIndex & 7).ax == before)
    return PortRecordError(port, kPortFossilLineRefused);
  // The record changes only after the driver accepted the setting. With baud 0 the old speed stays
  // recorded, even one such as 57600 that was programmed as 19200.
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
  // Only DTR is passed to the driver; RTS is merely noted in modemControl, whose other bits are
  // kept.
  Call(port, kFossilSetDtr, dtr ? kFossilOn : 0);
  port->modemControl = uint8_t((port->modemControl & ~(kMcrDtr | kMcrRts)) | (dtr ? kMcrDtr : 0) |
                               (rts ? kMcrRts : 0));
}

void FossilPortGetModem(ComPort* port, bool& dtr, bool& rts) {
  // The lines cannot be read back, so both are reported as on along with the error.
  PortRecordError(port, kPortNotProvided);
  dtr = true;
  rts = true;
}

bool FossilPortCharReady(ComPort* port) {
  StatusCall(port);
  return (port->lineStatus & kFossilInputReady) != 0;
}

bool FossilPortTransmitReady(ComPort* port) {
  StatusCall(port);
  return (port->lineStatus & kFossilOutputRoom) != 0;
}

void FossilPortGetChar(ComPort* port, uint8_t& ch) {
  PortResult = kPortOk;
  // The receive call waits for a character, so it is made only when one is ready. With nothing
  // received, ch is left as it was.
  if (!FossilPortCharReady(port)) return PortRecordError(port, kPortNothingReceivedFossil);
  const Registers regs = Call(port, kFossilReceiveWait);
  // All bits of the mask must be set to count as a failure; ch is then 255.
  if ((regs.ah() & kFossilReceiveFailed) == kFossilReceiveFailed) {
    ch = 255;
    return PortRecordError(port, kPortFossilReceiveFailed);
  }
  ch = regs.al();
  port->lineStatus = regs.ah();
}

void FossilPortPutChar(ComPort* port, uint8_t ch) {
  PortResult = kPortOk;
  // With this option the driver waits for room and returns fresh status. Without it the call
  // returns at once, and AX = 0 means the character was not taken.
  if (port->options & kOptFossilWaitPut) {
    const Registers regs = Call(port, kFossilTransmitWait, ch);
    port->lineStatus = regs.ah();
    port->modemStatus = regs.al();
    return;
  }
  if (Call(port, kFossilTransmitNoWait, ch).ax == 0) PortRecordError(port, kPortOverflow);
}

void FossilPortNotProvided(ComPort* port) {
  PortRecordError(port, kPortNotProvided);
}
// These do nothing and report no error, unlike FossilPortNotProvided; a snapshot passed in is left
// untouched.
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
    // The call sets all flow control at once, so the software bits are sent again or turning
    // hardware flow off would also end XON/XOFF.
    Call(port, kFossilFlowControl, SoftwareFlowBits(port));
    port->rxFlowLines = 0;
    return;
  }
  // Bits 1 and 3 are both required: 0Ah is accepted, 02h alone is refused before anything changes.
  if ((flowOptions & 0x0A) != 0x0A) return PortRecordError(port, kPortBadFlowOptionFossil);
  Call(port, kFossilFlowControl, uint8_t(kFossilFlowCtsRts | SoftwareFlowBits(port)));
  port->rxFlowLines = 1;
}

uint8_t FossilPortHardwareFlowState(ComPort* port) {
  return port->rxFlowLines == 1 ? 1 : 0;
}

void FossilPortSetSoftwareFlow(ComPort* port, bool enable, uint16_t, uint16_t,
                               uint8_t flowOptions) {
  PortResult = kPortOk;
  // Carries CTS/RTS flow over into the new setting, on enabling and disabling alike.
  const uint8_t hardware = port->rxFlowLines == 1 ? kFossilFlowCtsRts : 0x00;
  if (!enable) {
    Call(port, kFossilFlowControl, hardware);
    port->swFlow = 0;
    return;
  }
  const uint8_t bits = uint8_t(((flowOptions & 0x02) ? kFossilFlowObeyXoff : 0) |
                               ((flowOptions & 0x01) ? kFossilFlowSendXoff : 0) | hardware);
  Call(port, kFossilFlowControl, bits);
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
  const uint16_t inSize = Word(block, kFossilInfoInSize);
  const uint16_t inFreeCount = Word(block, kFossilInfoInFree);
  const uint16_t outSize = Word(block, kFossilInfoOutSize);
  const uint16_t outFreeCount = Word(block, kFossilInfoOutFree);
  inFree = inFreeCount;
  inUsed = uint16_t(inSize - inFreeCount);
  outUsed = uint16_t(outSize - outFreeCount);
  // With this option a single character counted as waiting is treated as an empty buffer.
  if ((port->options & kOptFossilCountFix) && outUsed == 1) outUsed = 0;
  if (port->options & kOptFossilExactFree) {
    // With the count fix too, a free count one short of the size is reported as the full size:
    // 1023 of 1024 gives 1024.
    outFree = outFreeCount;
    if ((port->options & kOptFossilCountFix) && outFreeCount == uint16_t(outSize - 1))
      outFree = outSize;
  } else {
    // Without exact counts the answer is all or nothing: 65535 above 90 whole percent free,
    // otherwise 0. Of 1024, 932 free is 91 percent and gives 65535; 931 is cut to 90 and gives 0.
    // The 32-bit product avoids overflow, and a size of 0 skips the division.
    outFree = outSize != 0 && uint32_t(outFreeCount) * 100 / outSize > 90 ? 65535 : 0;
  }
}

void FossilPortFlush(ComPort* port, bool input, bool output) {
  // Either buffer can be purged alone; with both flags false nothing is called.
  if (input) Call(port, kFossilPurgeInput);
  if (output) Call(port, kFossilPurgeOutput);
}

void FossilPortSetAddress(uint8_t, uint16_t, uint8_t, uint8_t) {
  // There is no port argument, so the error is recorded without a record.
  PortRecordError(nullptr, kPortNotProvided);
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
  driver.portReportError = PortRecordError;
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
  // Installed in one assignment after the table is filled; entries not replaced above keep the
  // no-driver's functions.
  portDriver = driver;
}
