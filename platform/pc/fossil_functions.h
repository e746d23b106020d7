#pragma once
#include <cstdint>

// The interface of a resident FOSSIL driver (revision 5) on interrupt 14h, as the driver
// model answers it and the port driver calls it: AH the function, DX the port (0 = COM1).

constexpr uint8_t kFossilInterrupt = 0x14;

// The functions.
constexpr uint8_t kFossilSetSpeed = 0x00, kFossilTransmitWait = 0x01, kFossilReceiveWait = 0x02,
                  kFossilStatus = 0x03, kFossilInitialise = 0x04, kFossilDeinitialise = 0x05,
                  kFossilSetDtr = 0x06, kFossilTimerInfo = 0x07, kFossilFlushOutput = 0x08,
                  kFossilPurgeOutput = 0x09, kFossilPurgeInput = 0x0A, kFossilTransmitNoWait = 0x0B,
                  kFossilPeek = 0x0C, kFossilKeyboardPeek = 0x0D, kFossilKeyboardRead = 0x0E,
                  kFossilFlowControl = 0x0F, kFossilControlCheck = 0x10, kFossilSetCursor = 0x11,
                  kFossilReadCursor = 0x12, kFossilWriteAnsi = 0x13, kFossilWatchdog = 0x14,
                  kFossilWriteBios = 0x15, kFossilTimerChain = 0x16, kFossilReboot = 0x17,
                  kFossilReadBlock = 0x18, kFossilWriteBlock = 0x19, kFossilBreak = 0x1A,
                  kFossilDriverInfo = 0x1B;
constexpr uint8_t kFossilHighestFunction = kFossilDriverInfo;

// Initialise answers AX = kFossilSignature, BH the revision, BL the highest function.
constexpr uint16_t kFossilSignature = 0x1954;
constexpr uint8_t kFossilRevision = 5;
// DX for the functions that need no port; port functions do nothing with it.
constexpr uint16_t kFossilNoPort = 0x00FF;

// The status word of functions 00h, 01h and 03h: AH line status, AL modem status.
constexpr uint8_t kFossilInputReady = 0x01, kFossilInputOverrun = 0x02, kFossilOutputRoom = 0x20,
                  kFossilOutputEmpty = 0x40;
constexpr uint8_t kFossilAlwaysSet = 0x08, kFossilCts = 0x10, kFossilDsr = 0x20, kFossilDcd = 0x80;
// AH of a receive (function 02h) that failed has these bits all set.
constexpr uint8_t kFossilReceiveFailed = 0x07;

// Function 00h's AL: the speed code in bits 7-5, then parity (bits 4-3: 00 or 10 none, 01
// odd, 11 even), two stop bits (bit 2) and data bits - 5 (bits 1-0), as a UART's LCR.
constexpr int kFossilSpeedShift = 5;
constexpr uint8_t kFossilFrameBits = 0x1F;
constexpr int kFossilParityShift = 3;
constexpr uint8_t kFossilParityNone = 0, kFossilParityOdd = 1, kFossilParityEven = 3;
constexpr uint8_t kFossilTwoStopBits = 0x04;
constexpr uint8_t kFossil8N1 = 0x03;
constexpr int32_t kFossilSpeedByCode[8] = {19200, 38400, 300, 600, 1200, 2400, 4800, 9600};

// Function 0Fh's AL: XON/XOFF on transmit (obey the remote's XOFF), CTS/RTS, XON/XOFF on
// receive (send XOFF when the input fills); callers set the high four bits.
constexpr uint8_t kFossilFlowObeyXoff = 0x01, kFossilFlowCtsRts = 0x02, kFossilFlowSendXoff = 0x08;
constexpr uint8_t kFossilFlowKinds = 0x0F;

// Function 10h's AL: check for ^C and ^K, stop the transmitter.
constexpr uint8_t kFossilCheckCtrlC = 0x01, kFossilStopTransmitter = 0x02;

// Function 06h's and 1Ah's AL: raise DTR, start a break.
constexpr uint8_t kFossilOn = 0x01;

// The driver information block of function 1Bh: field offsets and its size.
constexpr int kFossilInfoStructSize = 0x00, kFossilInfoSpecRevision = 0x02,
              kFossilInfoDriverRevision = 0x03, kFossilInfoIdOffset = 0x04,
              kFossilInfoIdSegment = 0x06, kFossilInfoInSize = 0x08, kFossilInfoInFree = 0x0A,
              kFossilInfoOutSize = 0x0C, kFossilInfoOutFree = 0x0E, kFossilInfoScreenWidth = 0x10,
              kFossilInfoScreenHeight = 0x11, kFossilInfoSpeed = 0x12;
constexpr uint16_t kFossilInfoSize = 19;

// Function 07h: the timer tick's interrupt, ticks a second and milliseconds a tick.
constexpr uint8_t kFossilTickInterrupt = 0x1C, kFossilTicksPerSecond = 18;
constexpr uint16_t kFossilMsPerTick = 55;

// What functions 0Ch, 0Dh and 16h answer for "none" or a refusal.
constexpr uint16_t kFossilNothing = 0xFFFF;
