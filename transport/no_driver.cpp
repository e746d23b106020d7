#include "transport/port.h"

// The no-driver: in force from start-up until the door layer selects a real driver. Every
// operation only reports 8905 and, where a result is due, answers false or 0; outputs,
// the port pointer included, are left as they were.

namespace {

void Refuse() {
  PortResult = kPortNoDriver;
}

void NoOpen(ComPort*&, uint8_t, int32_t, uint8_t, uint8_t, uint8_t, uint16_t, uint16_t, uint16_t) {
  Refuse();
}
void NoOpenKeep(ComPort*&, uint8_t, uint16_t, uint16_t) {
  Refuse();
}
void NoClose(ComPort*&) {
  Refuse();
}
void NoSetLine(ComPort*, int32_t, uint8_t, uint8_t, uint8_t) {
  Refuse();
}
void NoGetLine(ComPort*, int32_t&, uint8_t&, uint8_t&, uint8_t&, bool) {
  Refuse();
}
void NoSetModem(ComPort*, bool, bool) {
  Refuse();
}
void NoGetModem(ComPort*, bool&, bool&) {
  Refuse();
}
void NoGetChar(ComPort*, uint8_t&) {
  Refuse();
}
void NoPeekChar(ComPort*, uint8_t&, uint16_t) {
  Refuse();
}
void NoPutChar(ComPort*, uint8_t) {
  Refuse();
}
void NoPortOnly(ComPort*) {
  Refuse();
}
bool NoQuery(ComPort*) {
  Refuse();
  return false;
}
void NoSwitch(ComPort*, bool) {
  Refuse();
}
void NoSaveUart(ComPort*, UartSnapshot&) {
  Refuse();
}
void NoRestoreUart(ComPort*, const UartSnapshot&) {
  Refuse();
}
uint8_t NoStatus(ComPort*) {
  Refuse();
  return 0;
}
void NoSetFlow(ComPort*, bool, uint16_t, uint16_t, uint8_t) {
  Refuse();
}
void NoSetXonXoff(ComPort*, bool, uint8_t, uint8_t) {
  Refuse();
}
void NoBufferStatus(ComPort*, uint16_t&, uint16_t&, uint16_t&, uint16_t&) {
  Refuse();
}
void NoFlush(ComPort*, bool, bool) {
  Refuse();
}
void NoSetAddress(uint8_t, uint16_t, uint8_t, uint8_t) {
  Refuse();
}

}  // namespace

const PortDriver kNoDriver = {
    NoOpen,           // 0 PortOpen
    NoOpenKeep,       // 1 PortOpenKeep
    NoClose,          // 2 PortClose
    NoSetLine,        // 3 PortSetLine
    NoGetLine,        // 4 PortGetLine
    NoSetModem,       // 5 PortSetModem
    NoGetModem,       // 6 PortGetModem
    NoGetChar,        // 7 PortGetChar
    NoPeekChar,       // 8 PortPeekChar
    NoPutChar,        // 9 PortPutChar
    NoPortOnly,       // 10 PortStartTransmit
    NoQuery,          // 11 PortCharReady
    NoQuery,          // 12 PortTransmitReady
    NoPortOnly,       // 13 PortSendBreak
    NoSwitch,         // 14 PortActivate
    NoSwitch,         // 15 PortDeactivate
    NoSaveUart,       // 16 PortSaveUart
    NoRestoreUart,    // 17 PortRestoreUart
    PortRecordError,  // 18 PortReportError
    NoStatus,         // 19 PortLineStatus
    NoStatus,         // 20 PortModemStatus
    NoSetFlow,        // 21 PortSetHardwareFlow
    NoStatus,         // 22 PortHardwareFlowState
    NoSetFlow,        // 23 PortSetSoftwareFlow
    NoStatus,         // 24 PortSoftwareFlowState
    NoSetXonXoff,     // 25 PortSetXonXoff
    NoBufferStatus,   // 26 PortBufferStatus
    NoFlush,          // 27 PortFlush
    NoSetAddress,     // 28 PortSetAddress
};

void SelectNoDriver() {
  portDriver = kNoDriver;
}
