#pragma once
#include <cstdint>

// The registers of an 8250-family UART and their bits, as the chip model answers them and
// the driver programs them: offsets from the port's base address (0 and 1 are the divisor
// latch while LCR.DLAB is set; 2 reads IIR and writes FCR).

constexpr uint16_t kUartRbr = 0, kUartThr = 0, kUartDll = 0;
constexpr uint16_t kUartIer = 1, kUartDlm = 1;
constexpr uint16_t kUartIir = 2, kUartFcr = 2;
constexpr uint16_t kUartLcr = 3, kUartMcr = 4, kUartLsr = 5, kUartMsr = 6, kUartScr = 7;
constexpr uint16_t kUartRegisterCount = 8;

// Bits per second at divisor 1: the card's 1.8432 MHz crystal divided by 16.
constexpr int32_t kUartClockHz = 115200;

// IER: the interrupt sources enabled; bits 4-7 always read 0.
constexpr uint8_t kIerRda = 0x01, kIerThre = 0x02, kIerRls = 0x04, kIerMsi = 0x08;
constexpr uint8_t kIerAll = 0x0F;

// IIR: bit 0 clear while an interrupt is pending, the source in bits 3-1 (bit 3 only in
// FIFO mode), bits 5-4 always 0, the FIFO state in bits 7-6.
constexpr uint8_t kIirNone = 0x01;
constexpr uint8_t kIirSource = 0x0F;
constexpr uint8_t kIirRls = 0x06, kIirRda = 0x04, kIirTimeout = 0x0C, kIirThre = 0x02,
                  kIirMsi = 0x00;
constexpr uint8_t kIirAlwaysZero = 0x30;
constexpr uint8_t kIirFifoBits = 0xC0;      // a working FIFO (16550A) is on
constexpr uint8_t kIirFifoUnusable = 0x80;  // a 16550's FIFO is on
constexpr int kIirFifoShift = 6;            // the FIFO state as 0..3

// FCR: FIFO enable, the two self-clearing clears, DMA mode, the receive trigger level.
constexpr uint8_t kFcrEnable = 0x01, kFcrClearRx = 0x02, kFcrClearTx = 0x04, kFcrDma = 0x08;
constexpr uint8_t kFcrTrigger1 = 0x00, kFcrTrigger4 = 0x40, kFcrTrigger8 = 0x80,
                  kFcrTrigger14 = 0xC0;
constexpr int kFcrTriggerShift = 6;                       // the trigger level as 0..3
constexpr uint8_t kFcrKept = kFcrTrigger14 | kFcrEnable;  // what a write leaves visible

// LCR: data bits - 5 in bits 1-0, more stop bits, parity enable, even and stick parity,
// break, divisor latch access.
constexpr uint8_t kLcrDataBits = 0x03, kLcrStopBits = 0x04, kLcrParity = 0x08,
                  kLcrEvenParity = 0x10, kLcrStickParity = 0x20, kLcrBreak = 0x40, kLcrDlab = 0x80;
constexpr uint8_t kLcrParityBits = kLcrParity | kLcrEvenParity | kLcrStickParity;
constexpr int kLcrParityShift = 3;
constexpr uint8_t kLcr8N1 = 0x03;

// MCR: the modem outputs and loop-back; bits 5-7 always read 0.
constexpr uint8_t kMcrDtr = 0x01, kMcrRts = 0x02, kMcrOut1 = 0x04, kMcrOut2 = 0x08, kMcrLoop = 0x10;
constexpr uint8_t kMcrAll = 0x1F;
constexpr uint8_t kMcrAlwaysZero = 0xE0;

// LSR: data ready, the four line errors, transmitter holding register and transmitter
// empty, an error in the RX FIFO.
constexpr uint8_t kLsrDr = 0x01, kLsrOe = 0x02, kLsrPe = 0x04, kLsrFe = 0x08, kLsrBi = 0x10,
                  kLsrThre = 0x20, kLsrTemt = 0x40, kLsrFifoError = 0x80;
constexpr uint8_t kLsrErrors = kLsrOe | kLsrPe | kLsrFe | kLsrBi;

// MSR: the four change flags (cleared by reading MSR) and the four modem inputs.
constexpr uint8_t kMsrDcts = 0x01, kMsrDdsr = 0x02, kMsrTeri = 0x04, kMsrDdcd = 0x08;
constexpr uint8_t kMsrDeltas = 0x0F;
constexpr uint8_t kMsrCts = 0x10, kMsrDsr = 0x20, kMsrRi = 0x40, kMsrDcd = 0x80;
constexpr uint8_t kMsrInputs = 0xF0;
