/*
 * Forwards each port call through a table of function pointers and adds a few helpers that work
 * with whichever driver filled it. The table begins as a copy of the no-driver's, so a call made
 * before any selection reports a code instead of jumping through a null pointer. Drivers leave
 * their outcome in PortResult, mostly by way of PortRecordError, which also calls the port's own
 * error handler. The helpers at the end accept a null port, but the plain dispatchers pass it on
 * unchecked, and the UART driver dereferences it in most operations.
 */
#include "transport/port.h"

#include "platform/pc/machine.h"

// The port interface: every operation goes through the table of the driver selected last,
// so the door layer never knows which driver serves its port.

PortDriver portDriver = kNoDriver;
// Not every operation writes this: the UART driver's PortCharReady and PortLineStatus, for
// example, leave the previous outcome standing. Read it straight after the call it belongs to.
uint16_t PortResult = kPortOk;
// The UART interrupt routine finds its port here by slot number, so an entry must be cleared when
// its record is freed.
ComPort* PortTable[kPortTableSlots + 1] = {};

// Its address also serves as a marker: PortRecordError compares against it and skips the call.
void PortDefaultErrorHandler(uint32_t, uint16_t) {}

// Stores the code before calling the handler, so the handler can already read PortResult. The
// handler gets the full code even when the port strips the class.
void PortRecordError(ComPort* port, uint16_t code) {
  PortResult = code;
  // Without a port there is no handler and no strip setting, so the code stays in full.
  if (port == nullptr) return;
  if (port->errorHandler != nullptr && port->errorHandler != PortDefaultErrorHandler)
    port->errorHandler(port->userData, code);
  // 12901 becomes 2901, while a code below 10000 such as 8901 stays as it is. It works on
  // PortResult after the handler has run, so a value the handler put there is what gets stripped.
  if (port->stripClass) PortResult = uint16_t(PortResult % 10000);
}

// --- Dispatch ---------------------------------------------------------------------------

void PortOpen(ComPort*& port, uint8_t comIndex, int32_t baud, uint8_t parity, uint8_t dataBits,
              uint8_t stopBits, uint16_t inSize, uint16_t outSize, uint16_t options) {
  portDriver.portOpen(port, comIndex, baud, parity, dataBits, stopBits, inSize, outSize, options);
}
void PortOpenKeep(ComPort*& port, uint8_t comIndex, uint16_t inSize, uint16_t outSize) {
  portDriver.portOpenKeep(port, comIndex, inSize, outSize);
}
// The pointer goes by reference so that the driver can null the caller's copy once the record is
// freed.
void PortClose(ComPort*& port) {
  portDriver.portClose(port);
}
void PortSetLine(ComPort* port, int32_t baud, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
  portDriver.portSetLine(port, baud, parity, dataBits, stopBits);
}
void PortGetLine(ComPort* port, int32_t& baud, uint8_t& parity, uint8_t& dataBits,
                 uint8_t& stopBits, bool fromHardware) {
  portDriver.portGetLine(port, baud, parity, dataBits, stopBits, fromHardware);
}
void PortSetModem(ComPort* port, bool dtr, bool rts) {
  portDriver.portSetModem(port, dtr, rts);
}
void PortGetModem(ComPort* port, bool& dtr, bool& rts) {
  portDriver.portGetModem(port, dtr, rts);
}
void PortGetChar(ComPort* port, uint8_t& ch) {
  portDriver.portGetChar(port, ch);
}
void PortPeekChar(ComPort* port, uint8_t& ch, uint16_t position) {
  portDriver.portPeekChar(port, ch, position);
}
void PortPutChar(ComPort* port, uint8_t ch) {
  portDriver.portPutChar(port, ch);
}
void PortStartTransmit(ComPort* port) {
  portDriver.portStartTransmit(port);
}
bool PortCharReady(ComPort* port) {
  return portDriver.portCharReady(port);
}
bool PortTransmitReady(ComPort* port) {
  return portDriver.portTransmitReady(port);
}
void PortSendBreak(ComPort* port) {
  portDriver.portSendBreak(port);
}
void PortActivate(ComPort* port, bool setVector) {
  portDriver.portActivate(port, setVector);
}
void PortDeactivate(ComPort* port, bool restoreVector) {
  portDriver.portDeactivate(port, restoreVector);
}
void PortSaveUart(ComPort* port, UartSnapshot& snapshot) {
  portDriver.portSaveUart(port, snapshot);
}
void PortRestoreUart(ComPort* port, const UartSnapshot& snapshot) {
  portDriver.portRestoreUart(port, snapshot);
}
void PortReportError(ComPort* port, uint16_t code) {
  portDriver.portReportError(port, code);
}
uint8_t PortLineStatus(ComPort* port) {
  return portDriver.portLineStatus(port);
}
uint8_t PortModemStatus(ComPort* port) {
  return portDriver.portModemStatus(port);
}
void PortSetHardwareFlow(ComPort* port, bool enable, uint16_t stopAt, uint16_t resumeAt,
                         uint8_t flowOptions) {
  portDriver.portSetHardwareFlow(port, enable, stopAt, resumeAt, flowOptions);
}
uint8_t PortHardwareFlowState(ComPort* port) {
  return portDriver.portHardwareFlowState(port);
}
void PortSetSoftwareFlow(ComPort* port, bool enable, uint16_t xoffAt, uint16_t xonAt,
                         uint8_t flowOptions) {
  portDriver.portSetSoftwareFlow(port, enable, xoffAt, xonAt, flowOptions);
}
uint8_t PortSoftwareFlowState(ComPort* port) {
  return portDriver.portSoftwareFlowState(port);
}
void PortSetXonXoff(ComPort* port, bool releaseHold, uint8_t xonChar, uint8_t xoffChar) {
  portDriver.portSetXonXoff(port, releaseHold, xonChar, xoffChar);
}
void PortBufferStatus(ComPort* port, uint16_t& inFree, uint16_t& outFree, uint16_t& inUsed,
                      uint16_t& outUsed) {
  portDriver.portBufferStatus(port, inFree, outFree, inUsed, outUsed);
}
void PortFlush(ComPort* port, bool input, bool output) {
  portDriver.portFlush(port, input, output);
}
void PortSetAddress(uint8_t comIndex, uint16_t base, uint8_t irq, uint8_t vector) {
  portDriver.portSetAddress(comIndex, base, irq, vector);
}

// --- Built on the table -----------------------------------------------------------------
// A nil port has no options and no status; these answer false or 0 for it and touch
// nothing.

bool PortHasOption(ComPort* port, uint16_t bits) {
  // Each requested bit must be set: options 0x0077 satisfy 0x0030 but not 0x1010.
  return port != nullptr && (port->options & bits) == bits;
}

void PortClearOption(ComPort* port, uint16_t bits) {
  if (port == nullptr) return;
  // The second-controller bit belongs to PortActivate and survives any clear.
  const uint16_t keep = port->options & kOptSecondPic;
  // Options 0x1077 cleared with 0xFFFF leave 0x1000. The UART interrupt routine needs that bit to
  // know that the slave controller must be acknowledged too.
  port->options = uint16_t((port->options & ~bits) | keep);
}

bool PortDataReady(ComPort* port) {
  if (port == nullptr) return false;
  port->lineStatus = PortLineStatus(port);
  // Bit 0 is the UART's own data-ready flag. The second test catches characters that the interrupt
  // routine has already moved into the input buffer.
  return (port->lineStatus & 0x01) != 0 || PortCharReady(port);
}

void PortFlushInput(ComPort* port) {
  PortFlush(port, true, false);
}
void PortFlushOutput(ComPort* port) {
  PortFlush(port, false, true);
}

// Returns the status as it was before the mask is applied: with 0x98 stored and a keepMask of 0xF0
// it returns 0x98 and leaves 0x90 in the record.
uint8_t PortModemBits(ComPort* port, uint8_t keepMask) {
  if (port == nullptr) return 0;
  // The interrupt routine also writes modemStatus; read and clear it in two guarded steps.
  bool previous = DisableInterrupts();
  port->modemStatus = PortModemStatus(port);
  const uint8_t status = port->modemStatus;
  RestoreInterrupts(previous);
  previous = DisableInterrupts();
  port->modemStatus &= keepMask;
  RestoreInterrupts(previous);
  return status;
}

// Bit 7 is the carrier line. The mask 0xFF keeps the stored change flags for other callers.
bool PortCarrier(ComPort* port) {
  return (PortModemBits(port, 0xFF) & 0x80) != 0;
}
