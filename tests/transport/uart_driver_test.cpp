/*
 * Runs the UART driver against simulated chips, from detection and opening through receiving,
 * sending and flow control to closing. A test places a chip with DriversRigUart, opens a port on
 * it, feeds characters in or takes sent ones out through the Wire, and lets simulated milliseconds
 * pass with MachineRigRun so that the interrupt routine can work. Results are read from
 * PortResult, the ComPort record and the chip's registers. Tests whose cases need a new chip
 * restart the rig and select the driver again for each case.
 */
#include "transport/uart_driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/wire.h"
#include "platform/pc/bios.h"
#include "platform/pc/machine.h"
#include "tests/support/drivers_rig.h"
#include "tests/support/machine_rig.h"
#include "transport/port.h"

namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kHidden = 0x6F8;  // a UART reached only through the probe at COM1's address

// Starts with a fresh rig and the UART driver selected. port serves the tests with a single port,
// ports the one that opens eight. Both are closed before the rig starts anew, while their chips
// are still there; closing a null pointer does nothing.
class UartDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    DriversRigStart();
    SelectUartDriver();
  }
  void TearDown() override {
    for (ComPort*& p : ports) PortClose(p);
    PortClose(port);
    DriversRigStart();
  }

  // Opens COM index com the way the door layer does: the line as found.
  ComPort* Open(uint8_t com = 0, uint16_t inSize = 2048, uint16_t outSize = 2078) {
    PortOpenKeep(port, com, inSize, outSize);
    return port;
  }

  ComPort* port = nullptr;
  std::vector<ComPort*> ports;
};

// Empties the driver's input buffer. It does not run the machine, so characters still on the wire
// are not waited for.
std::string ReceiveAll(ComPort* port) {
  std::string text;
  uint8_t ch = 0;
  while (PortCharReady(port)) {
    PortGetChar(port, ch);
    text += char(ch);
  }
  return text;
}

// Queues the text without looking at PortResult, so it must fit in the output buffer; what does
// not fit is dropped.
void Send(ComPort* port, const std::string& text) {
  for (char c : text) PortPutChar(port, uint8_t(c));
}

// An interrupt handler that does nothing. Its address is what counts, to recognise the vector's
// earlier contents after a close.
void Sentinel() {}

// A recorded write is a pair of register offset and value. Offset 1 is the interrupt enable
// register, IER, while the divisor latch is not switched in.
int IerWrites(const std::vector<std::pair<uint8_t, uint8_t>>& writes) {
  int n = 0;
  for (const auto& w : writes) n += w.first == 1;
  return n;
}

// --- Detection and the interrupt routine --------------------------------------------------

TEST_F(UartDriver, EachVariantIsDetectedAndCarriesTextBothWays) {
  struct Case {
    UartVariant variant;
    uint8_t kind;
    bool is8250B;
    int ierRewrites;  // IER writes by the interrupt routine for one received character
  };
  const Case cases[] = {{UartVariant::Uart8250B, kUart8250B, true, 0},
                        {UartVariant::Uart16450, kUart16450, false, 2},
                        {UartVariant::Uart16550, kUart16550, false, 2},
                        {UartVariant::Uart16550A, kUart16550A, false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kUartKindNames[c.kind]);
    DriversRigStart();
    SelectUartDriver();
    Wire* wire = DriversRigUart(kHidden, 4, c.variant, 9600);
    // From here COM1's address leads to the chip at kHidden, and the writes made there are
    // recorded, so the interrupt routine's register use can be counted.
    DriversRigProbe(kCom1, kHidden);
    EXPECT_EQ(UartKind(kCom1, true), c.kind);
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(PortResult, kPortOk);
    EXPECT_EQ(port->is8250B, c.is8250B);

    DriversRigClearProbeWrites();
    WireMemoryFeed(wire, "x");
    MachineRigRun(10);  // a lone character in the FIFO waits for the time-out
    EXPECT_EQ(IerWrites(DriversRigProbeWrites()), c.ierRewrites);
    EXPECT_EQ(ReceiveAll(port), "x");

    // 51 characters, more than three fills of a 16-byte FIFO. At 9600 baud with ten bits each they
    // take about 53 ms, so a run of 80 is enough for both directions, which go on at the same
    // time.
    const std::string incoming = "more than a FIFO holds, typed by the caller at once";
    WireMemoryFeed(wire, incoming);
    Send(port, "Welcome to the Dust Mile");
    MachineRigRun(80);
    EXPECT_EQ(WireMemoryTakeSent(wire), "Welcome to the Dust Mile");
    EXPECT_EQ(ReceiveAll(port), incoming);
    EXPECT_EQ(PortResult, kPortOk);
    PortClose(port);
  }
}

TEST_F(UartDriver, FifoStaysOffWhenFoundOffAndGetsTrigger14WhenFoundOn) {
  struct Case {
    const char* name;
    UartVariant variant;
    bool switchOffFirst;
    uint8_t fifoBitsAfter;  // IIR bits 7..6 once the port is open
    uint8_t lastFcr;
  };
  // 0xC1 is the enable bit plus 0xC0, the trigger level of 14 characters, and a working FIFO shows
  // as 0xC0 in the IIR. The 16550 ends with its FIFO switched off although it was found on.
  const Case cases[] = {
      {"16550A found off", UartVariant::Uart16550A, true, 0x00, 0x00},
      {"16550A found on", UartVariant::Uart16550A, false, 0xC0, 0xC1},
      {"16550 found on, unusable", UartVariant::Uart16550, false, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriversRigStart();
    SelectUartDriver();
    DriversRigUart(kHidden, 4, c.variant);
    DriversRigProbe(kCom1, kHidden);
    if (c.switchOffFirst) Outp(kHidden + 2, 0x00);
    ASSERT_NE(Open(), nullptr);
    EXPECT_EQ(Inp(kHidden + 2) & 0xC0, c.fifoBitsAfter);
    // 0xFF stands for no FCR write at all. The loop keeps the last write, since that one decides
    // how the FIFO is left.
    uint8_t lastFcr = 0xFF;
    for (const auto& w : DriversRigProbeWrites())
      if (w.first == 2) lastFcr = w.second;
    EXPECT_EQ(lastFcr, c.lastFcr);
    PortClose(port);
  }
}

TEST_F(UartDriver, NoUartAtTheAddressFailsWith8906AndHoldsNothing) {
  EXPECT_EQ(UartKind(kCom1, true), kUartNone);
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(PortResult, kPortNoUart);
  EXPECT_EQ(PortTable[1], nullptr);
  EXPECT_FALSE(InterruptEntryInUse(1));
}

TEST_F(UartDriver, OpenRefusesBadSizesAndComIndex) {
  DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
  // A good chip is in place, so the refusals must come from the arguments: an input size of 9,
  // where 10 is accepted elsewhere, an output size of 65522, and index 8, one past the last COM
  // index.
  const struct {
    uint8_t com;
    uint16_t inSize, outSize;
  } cases[] = {{0, 9, 100}, {0, 100, 65522}, {8, 100, 100}};
  for (const auto& c : cases) {
    EXPECT_EQ(Open(c.com, c.inSize, c.outSize), nullptr);
    EXPECT_EQ(PortResult, kPortBadArgument);
  }
  EXPECT_EQ(PortTable[1], nullptr);
}

// --- Addresses ----------------------------------------------------------------------------

TEST_F(UartDriver, Com3AddressFollowsTheMachineModel) {
  // uartBase and uartIrq say where the chip is; result, base, irq and vector say what the open
  // must find. A PS/2 looks for COM3 at 0x3220, the other models at 0x3E8, and the mode can force
  // either set. IRQ 3 and 4 arrive at vectors 8 + 3 = 0x0B and 8 + 4 = 0x0C.
  struct Case {
    const char* name;
    uint8_t model, submodel, mode;
    uint16_t uartBase;
    uint8_t uartIrq;
    uint16_t result, base;
    uint8_t irq, vector;
  };
  const Case cases[] = {
      {"PS/2 model F8", 0xF8, 0, kCom34ByTest, 0x3220, 3, kPortOk, 0x3220, 3, 0x0B},
      {"AT model FC/1", 0xFC, 1, kCom34ByTest, 0x3E8, 4, kPortOk, 0x3E8, 4, 0x0C},
      {"model FC/4 counts as PS/2", 0xFC, 4, kCom34ByTest, 0x3220, 3, kPortOk, 0x3220, 3, 0x0B},
      {"XT model FE", 0xFE, 0, kCom34ByTest, 0x3E8, 4, kPortOk, 0x3E8, 4, 0x0C},
      {"PS/2 finds nothing at 3E8", 0xF8, 0, kCom34ByTest, 0x3E8, 4, kPortNoUart, 0, 0, 0},
      {"standard set forced", 0xF8, 0, kCom34Standard, 0x3E8, 4, kPortOk, 0x3E8, 4, 0x0C},
      {"PS/2 set forced", 0xFC, 1, kCom34Ps2, 0x3220, 3, kPortOk, 0x3220, 3, 0x0B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriversRigStart();
    SelectUartDriver();
    BiosSetModel(c.model, c.submodel);
    Com34AddressMode = c.mode;
    Wire* wire = DriversRigUart(c.uartBase, c.uartIrq, UartVariant::Uart16550A);
    Open(2);
    EXPECT_EQ(PortResult, c.result);
    if (c.result != kPortOk) continue;
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->base, c.base);
    EXPECT_EQ(port->irq, c.irq);
    EXPECT_EQ(port->vector, c.vector);
    WireMemoryFeed(wire, "ok");  // the interrupt really arrives through that vector
    MachineRigRun(10);
    EXPECT_EQ(ReceiveAll(port), "ok");
    PortClose(port);
  }
}

TEST_F(UartDriver, SetAddressFillsInTheMissingHalf) {
  // A zero means not given. A zero base keeps the table's address. IRQ 5 gives vector 8 + 5 =
  // 0x0D, while IRQ 10, on the second controller, gives 0x70 + 2 = 0x72; the other way round,
  // vector 0x74 gives IRQ 12. When both are given, as 7 and 0x30, both are taken as they are.
  struct Case {
    uint8_t com;
    uint16_t base;
    uint8_t irq, vector;
    uint16_t result;
    ComAddress after;
  };
  const Case cases[] = {
      {0, 0, 5, 0, kPortOk, {0x3F8, 5, 0x0D}},     {1, 0x1000, 10, 0, kPortOk, {0x1000, 10, 0x72}},
      {4, 0, 0, 0x0C, kPortOk, {0x4220, 4, 0x0C}}, {5, 0, 0, 0x74, kPortOk, {0x4228, 12, 0x74}},
      {6, 0, 7, 0x30, kPortOk, {0x5220, 7, 0x30}}, {8, 0x100, 3, 0, kPortBadArgument, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.com));
    PortSetAddress(c.com, c.base, c.irq, c.vector);
    EXPECT_EQ(PortResult, c.result);
    if (c.com >= kComPorts) continue;
    EXPECT_EQ(ComAddressTable[c.com].base, c.after.base);
    EXPECT_EQ(ComAddressTable[c.com].irq, c.after.irq);
    EXPECT_EQ(ComAddressTable[c.com].vector, c.after.vector);
  }
  EXPECT_EQ(Com34AddressMode, kCom34ByTest);
  // The rows above did not touch index 2 or 3 and left the mode alone. Giving index 3 an address
  // switches it to kCom34AsTable.
  PortSetAddress(3, 0x2E8, 0, 0);
  EXPECT_EQ(Com34AddressMode, kCom34AsTable);
}

TEST_F(UartDriver, IrqOnTheSecondControllerIsServedAndAcknowledgedThere) {
  Wire* wire = DriversRigUart(kCom1, 10, UartVariant::Uart16450, 9600);
  PortSetAddress(0, 0, 10, 0);
  ASSERT_NE(Open(), nullptr);
  EXPECT_TRUE(PortHasOption(port, kOptSecondPic));
  EXPECT_EQ(Inp(0xA1) & 0x04, 0);  // IRQ 10 unmasked
  EXPECT_EQ(Inp(0x21) & 0x04, 0);  // and the cascade
  // Each character is its own interrupt: a missed end of interrupt would stop the second.
  for (char c : std::string("abc")) {
    WireMemoryFeed(wire, std::string(1, c));
    MachineRigRun(5);
  }
  EXPECT_EQ(ReceiveAll(port), "abc");
  // Both options are asked to go, but kOptSecondPic stays, and the close below still masks IRQ 10
  // at the second controller.
  PortClearOption(port, kOptSecondPic | kOptDropDtrOnClose);
  EXPECT_TRUE(PortHasOption(port, kOptSecondPic));
  EXPECT_FALSE(PortHasOption(port, kOptDropDtrOnClose));
  PortClose(port);
  EXPECT_EQ(Inp(0xA1) & 0x04, 0x04);  // masked again
}

TEST_F(UartDriver, IrqAbove15IsRefusedAndTheUartLeftAsFound) {
  DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
  // IRQ 16 would work out to vector 0x70 + 8 = 0x78, so that vector must stay empty.
  PortSetAddress(0, 0, 16, 0);
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(PortResult, kPortBadArgument);
  EXPECT_EQ(PortTable[1], nullptr);
  EXPECT_FALSE(InterruptEntryInUse(1));
  EXPECT_EQ(Inp(kCom1 + 4), 0x0B);
  EXPECT_EQ(GetInterruptVector(0x78), nullptr);

  // Activation itself refuses it too, for a port that was open before the change.
  PortSetAddress(0, 0, 4, 0);
  ASSERT_NE(Open(), nullptr);
  // The port is open on IRQ 4 and the table changes under it. PortActivate goes by the table and
  // must refuse.
  PortSetAddress(0, 0, 16, 0);
  PortResult = kPortOk;
  PortActivate(port, true);
  EXPECT_EQ(PortResult, kPortBadArgument);
  EXPECT_EQ(GetInterruptVector(0x78), nullptr);
}

// --- Ports and entries --------------------------------------------------------------------

TEST_F(UartDriver, EightPortsOpenAndANinthIsRefused) {
  constexpr uint16_t kBases[8] = {0x3F8, 0x2F8, 0x3E8, 0x2E8, 0x4220, 0x4228, 0x5220, 0x5228};
  for (int i = 0; i < 8; ++i) DriversRigUart(kBases[i], i % 2 ? 3 : 4, UartVariant::Uart16550A);
  ports.resize(8, nullptr);
  for (uint8_t i = 0; i < 8; ++i) {
    PortOpenKeep(ports[i], i, 64, 64);
    ASSERT_EQ(PortResult, kPortOk) << int(i);
    EXPECT_EQ(ports[i]->tableSlot, i + 1);
    EXPECT_EQ(ports[i]->entrySlot, i + 1);
    EXPECT_EQ(PortTable[i + 1], ports[i]);
    // Checked right after the open: index 2 uses vector 0x0C like index 0, so a later open
    // replaces the entry seen here.
    EXPECT_EQ(GetInterruptVector(ports[i]->vector), InterruptEntry(i + 1));
  }
  ComPort* ninth = nullptr;
  PortOpenKeep(ninth, 0, 64, 64);
  EXPECT_EQ(ninth, nullptr);
  EXPECT_EQ(PortResult, kPortNoSlot);

  // A freed slot and entry are taken again, together.
  PortClose(ports[2]);
  EXPECT_FALSE(InterruptEntryInUse(3));
  PortOpenKeep(ports[2], 2, 64, 64);
  ASSERT_EQ(PortResult, kPortOk);
  EXPECT_EQ(ports[2]->tableSlot, 3);
  EXPECT_EQ(ports[2]->entrySlot, 3);
}

TEST_F(UartDriver, CloseUndoesTheOpen) {
  struct Case {
    const char* name;
    bool keepDtr;  // the door layer clears 0x0020
    uint8_t mcrAfter;
  };
  const Case cases[] = {{"hang up", false, 0x00}, {"keep the caller", true, 0x0B}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriversRigStart();
    SelectUartDriver();
    DriversRigUart(kCom1, 4, UartVariant::Uart16550A, 2400);
    SetInterruptVector(0x0C, Sentinel);  // whatever was there before
    ASSERT_NE(Open(), nullptr);
    // Without this option the close leaves 0x0B in the modem control register and the caller stays
    // connected; with it DTR drops, the register goes to 0x00 and the modem hangs up.
    if (c.keepDtr) PortClearOption(port, kOptDropDtrOnClose);
    // Moves the line away from how it was found, so that the close has something to put back.
    PortSetLine(port, 19200, kParityOdd, 7, 2);
    PortClose(port);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(PortResult, kPortOk);
    EXPECT_EQ(PortTable[1], nullptr);
    EXPECT_FALSE(InterruptEntryInUse(1));
    EXPECT_EQ(GetInterruptVector(0x0C), Sentinel);
    EXPECT_EQ(Inp(0x21) & 0x10, 0x10);
    EXPECT_EQ(Inp(kCom1 + 4), c.mcrAfter);
    EXPECT_EQ(Inp(kCom1 + 3), 0x03);  // the line as found: 2400 8N1
    // 0x83 keeps 8N1 and switches in the divisor latch, so the next read gives the divisor, 115200
    // / 2400 = 48. The write after it brings the normal registers back.
    Outp(kCom1 + 3, 0x83);
    EXPECT_EQ(Inp(kCom1), 48);
    Outp(kCom1 + 3, 0x03);
  }
  PortClose(port);  // nil: nothing happens
  EXPECT_EQ(PortResult, kPortOk);
}

TEST_F(UartDriver, SnapshotOfAPortNotYetOpenUsesTheAddressTable) {
  DriversRigUart(0x2F8, 3, UartVariant::Uart16450, 1200);
  // Just the COM index is filled in, so the base has to come from the address table, where index 1
  // is 0x2F8. The divisor 96 is 115200 / 1200.
  ComPort probe;
  probe.comIndex = 1;
  UartSnapshot s;
  PortSaveUart(&probe, s);
  EXPECT_EQ(s.lcr, 0x03);
  EXPECT_EQ(s.mcr, 0x0B);
  EXPECT_EQ(s.ier, 0x00);
  EXPECT_EQ(s.divisorLow, 96);
  EXPECT_EQ(s.divisorHigh, 0);
}

// --- Line settings ------------------------------------------------------------------------

TEST_F(UartDriver, LineSettingsAreReadFromTheChip) {
  // Baud is 115200 / divisor, and a divisor of 0 is answered as 115200. In the LCR the two low
  // bits are the data bits minus 5, 0x04 asks for two stop bits, 0x08 turns parity on, 0x10 makes
  // it even and 0x20 makes it mark or space. So 0x1A = 0x10 + 0x08 + 0x02 is even parity with 7
  // data bits.
  struct Case {
    uint16_t divisor;
    uint8_t lcr;
    int32_t baud;
    uint8_t parity, dataBits, stopBits;
  };
  const Case cases[] = {
      {0, 0x03, 115200, kParityNone, 8, 1}, {12, 0x03, 9600, kParityNone, 8, 1},
      {48, 0x1A, 2400, kParityEven, 7, 1},  {384, 0x0D, 300, kParityOdd, 6, 2},
      {1, 0x2B, 115200, kParityMark, 8, 1}, {3, 0x38, 38400, kParitySpace, 5, 1},
      {6, 0x13, 19200, kParityNone, 8, 1},  // bit 4 without bit 3: no parity
  };
  DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
  ASSERT_NE(Open(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.divisor);
    // The settings are written behind the driver's back, so the answer has to come from the chip.
    // 0x80 switches in the divisor latch; the final LCR write switches it out and sets the frame.
    Outp(kCom1 + 3, 0x80);
    Outp(kCom1, uint8_t(c.divisor));
    Outp(kCom1 + 1, uint8_t(c.divisor >> 8));
    Outp(kCom1 + 3, c.lcr);
    int32_t baud = 0;
    uint8_t parity = 0, dataBits = 0, stopBits = 0;
    PortGetLine(port, baud, parity, dataBits, stopBits, true);
    EXPECT_EQ(baud, c.baud);
    EXPECT_EQ(parity, c.parity);
    EXPECT_EQ(dataBits, c.dataBits);
    EXPECT_EQ(stopBits, c.stopBits);
    int32_t kept = 0;
    PortGetLine(port, kept, parity, dataBits, stopBits, false);
    EXPECT_EQ(kept, c.baud);
  }
}

TEST_F(UartDriver, SetLineProgramsDivisorAndFrame) {
  // The rows share one open port, so their order matters: baud 0 keeps the divisor 12 of the row
  // before, and the two refused speeds leave that divisor and 0x0B in place. Divisors are rounded
  // down: 115200 / 110 = 1047.27 gives 1047.
  struct Case {
    int32_t baud;
    uint8_t parity, dataBits, stopBits;
    uint16_t result, divisor;
    uint8_t lcr;
  };
  const Case cases[] = {
      {2400, kParityEven, 7, 1, kPortOk, 48, 0x1A},
      {115200, kParityNone, 8, 1, kPortOk, 1, 0x03},
      {110, kParityMark, 5, 2, kPortOk, 1047, 0x2C},
      {9600, kParitySpace, 6, 1, kPortOk, 12, 0x39},
      {0, kParityOdd, 8, 1, kPortOk, 12, 0x0B},  // 0 keeps the speed
      {100, kParityNone, 8, 1, kPortBadBaudUart, 12, 0x0B},
      {115201, kParityNone, 8, 1, kPortBadBaudUart, 12, 0x0B},
      {300, 9, 9, 3, kPortOk, 384, 0x00},  // out of range: None, 5 data bits, 1 stop bit
  };
  DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
  ASSERT_NE(Open(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    PortSetLine(port, c.baud, c.parity, c.dataBits, c.stopBits);
    EXPECT_EQ(PortResult, c.result);
    EXPECT_EQ(Inp(kCom1 + 3), c.lcr);
    Outp(kCom1 + 3, 0x80 | c.lcr);
    EXPECT_EQ(Inp(kCom1) | (Inp(kCom1 + 1) << 8), c.divisor);
    Outp(kCom1 + 3, c.lcr);
  }
}

// --- Receiving ----------------------------------------------------------------------------

TEST_F(UartDriver, EmptyBufferAndPeek) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
  ASSERT_NE(Open(), nullptr);
  uint8_t ch = 0;
  // An empty buffer gives 255, which is also a value that can be received, so a caller must go by
  // PortResult.
  PortGetChar(port, ch);
  EXPECT_EQ(ch, 255);
  EXPECT_EQ(PortResult, kPortNothingReceived);
  ch = 0;
  PortPeekChar(port, ch, 1);
  EXPECT_EQ(ch, 255);
  EXPECT_EQ(PortResult, kPortNothingReceived);

  WireMemoryFeed(wire, "xyz");
  MachineRigRun(10);
  EXPECT_TRUE(PortDataReady(port));
  // Positions count from 1, the oldest character, and peeking removes nothing: inCount stays 3.
  // Position 4 is past the end.
  PortPeekChar(port, ch, 3);
  EXPECT_EQ(ch, 'z');
  PortPeekChar(port, ch, 1);
  EXPECT_EQ(ch, 'x');
  EXPECT_EQ(port->inCount, 3);
  PortPeekChar(port, ch, 4);
  EXPECT_EQ(PortResult, kPortNothingReceived);
  EXPECT_EQ(ReceiveAll(port), "xyz");
}

TEST_F(UartDriver, PeekCountsAcrossTheBufferEnd) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
  // Ten bytes make a small ring. Eight characters in and out move its start to offset 8, so the
  // next four lie at 8, 9, 0 and 1.
  ASSERT_NE(Open(0, 10, 10), nullptr);
  WireMemoryFeed(wire, "12345678");
  MachineRigRun(20);
  EXPECT_EQ(ReceiveAll(port), "12345678");
  WireMemoryFeed(wire, "abcd");  // two before the end, two after
  MachineRigRun(20);
  uint8_t ch = 0;
  PortPeekChar(port, ch, 4);
  EXPECT_EQ(ch, 'd');
  EXPECT_EQ(ReceiveAll(port), "abcd");
}

TEST_F(UartDriver, LineErrorsAreReportedOnceWithTheCharacterDelivered) {
  // Bits 0x02, 0x04 and 0x08 are overrun, parity and framing error. When several are set one code
  // is reported: overrun goes before parity, as 0x0E shows, and parity before framing, as 0x0C
  // shows.
  struct Case {
    uint8_t lsrBits;
    uint16_t code;
  };
  const Case cases[] = {{0x02, kPortOverrun},
                        {0x04, kPortParityError},
                        {0x08, kPortFramingError},
                        {0x0E, kPortOverrun},
                        {0x0C, kPortParityError}};
  for (UartVariant variant : {UartVariant::Uart16450, UartVariant::Uart16550A}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "bits " << int(c.lsrBits) << " fifo "
                                      << (variant == UartVariant::Uart16550A));
      DriversRigStart();
      SelectUartDriver();
      Wire* wire = DriversRigUart(kHidden, 4, variant, 9600);
      DriversRigProbe(kCom1, kHidden);
      ASSERT_NE(Open(), nullptr);
      DriversRigInjectLineErrors(c.lsrBits);
      WireMemoryFeed(wire, "x");
      MachineRigRun(10);
      uint8_t ch = 0;
      PortGetChar(port, ch);
      EXPECT_EQ(ch, 'x');
      EXPECT_EQ(PortResult, c.code);
      WireMemoryFeed(wire, "y");
      MachineRigRun(10);
      PortGetChar(port, ch);
      EXPECT_EQ(ch, 'y');
      EXPECT_EQ(PortResult, kPortOk);
      PortClose(port);
    }
  }
}

TEST_F(UartDriver, OverrunInTheChipIsReportedOnce) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A, 38400);
  ASSERT_NE(Open(), nullptr);
  const bool previous = DisableInterrupts();  // a program that keeps interrupts off too long
  // 23 characters for a FIFO of 16, with nothing emptying it. The program learns of the loss at
  // the first character it takes, although that one arrived whole.
  WireMemoryFeed(wire, "0123456789abcdefOVERRUN");
  MachineRigRun(50);
  RestoreInterrupts(previous);
  MachineRigRun(50);
  uint8_t ch = 0;
  PortGetChar(port, ch);
  EXPECT_EQ(ch, '0');
  EXPECT_EQ(PortResult, kPortOverrun);
  PortGetChar(port, ch);
  EXPECT_EQ(ch, '1');
  EXPECT_EQ(PortResult, kPortOk);
}

TEST_F(UartDriver, FullInputBufferLosesCharactersAndSaysSoOnce) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A, 38400);
  ASSERT_NE(Open(0, 10, 10), nullptr);
  // Twelve characters for a buffer of ten: the oldest ten are kept and the newest two, A and B,
  // are lost.
  WireMemoryFeed(wire, "0123456789AB");
  MachineRigRun(20);
  EXPECT_EQ(port->overflowCount, 2);
  uint8_t ch = 0;
  PortGetChar(port, ch);
  EXPECT_EQ(ch, '0');
  EXPECT_EQ(PortResult, kPortOverflow);
  PortGetChar(port, ch);
  EXPECT_EQ(PortResult, kPortOk);
  EXPECT_EQ(ReceiveAll(port), "23456789");
}

// --- Sending ------------------------------------------------------------------------------

TEST_F(UartDriver, SendingIsPacedAndAFullBufferDropsWith12921) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16450, 2400);
  ASSERT_NE(Open(0, 64, 20), nullptr);
  std::string accepted;
  // Queues until the driver says no. The loop gives the machine no time to run, so the count is
  // the buffer plus what the chip takes at once.
  for (int i = 0; PortTransmitReady(port); ++i) {
    PortPutChar(port, uint8_t('a' + i % 26));
    ASSERT_EQ(PortResult, kPortOk);
    accepted += char('a' + i % 26);
  }
  // Twenty wait in the buffer; the chip holds two more (holding and shift register).
  EXPECT_EQ(accepted.size(), 22u);
  PortPutChar(port, '!');
  EXPECT_EQ(PortResult, kPortOverflow);
  // At ten bits each, ten characters last 41.7 ms. The bounds below allow one more or less for the
  // character in progress.
  MachineRigRun(42);  // ten characters' time at 2400 baud
  const std::string early = WireMemoryTakeSent(wire);
  EXPECT_GE(early.size(), 9u);
  EXPECT_LE(early.size(), 11u);
  MachineRigRun(100);
  EXPECT_EQ(early + WireMemoryTakeSent(wire), accepted);
  uint16_t inFree, outFree, inUsed, outUsed;
  PortBufferStatus(port, inFree, outFree, inUsed, outUsed);
  EXPECT_EQ(outFree, 20);
  EXPECT_EQ(outUsed, 0);
  EXPECT_EQ(inFree, 64);
  EXPECT_EQ(inUsed, 0);
}

TEST_F(UartDriver, FlushDiscardsWaitingOutputAndInput) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A, 300);
  ASSERT_NE(Open(), nullptr);
  WireMemoryFeed(wire, "ab");
  MachineRigRun(300);
  ASSERT_TRUE(PortCharReady(port));
  Send(port, "0123456789");
  PortFlush(port, true, true);
  EXPECT_FALSE(PortCharReady(port));
  // Time for thirty characters, so the ten would have gone out if the flush had left them.
  MachineRigRun(1000);
  EXPECT_LE(WireMemoryTakeSent(wire).size(), 2u);  // only what the chip already held
}

// --- Flow control -------------------------------------------------------------------------

TEST_F(UartDriver, XoffFromTheRemoteHoldsSendingUntilXon) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A, 9600);
  ASSERT_NE(Open(), nullptr);
  // Option 0x02 obeys XOFF, 0x13, and XON, 0x11, from the other side. Without option 0x01 the two
  // fill marks may be 0.
  PortSetSoftwareFlow(port, true, 0, 0, 0x02);
  ASSERT_EQ(PortResult, kPortOk);
  PortPutChar(port, 'A');
  MachineRigRun(5);
  EXPECT_EQ(WireMemoryTakeSent(wire), "A");

  WireMemoryFeed(wire, "\x13");
  MachineRigRun(10);
  Send(port, "BC");
  MachineRigRun(20);
  EXPECT_EQ(WireMemoryTakeSent(wire), "");
  EXPECT_EQ(port->transmitBlocked, 2);
  EXPECT_EQ(port->outCount, 2);
  // The flow state is 0 for off, 1 for on and flowing, 2 while our sending is held, and 3 after we
  // have stopped the other side, as the tests below show.
  EXPECT_EQ(PortSoftwareFlowState(port), 2);
  EXPECT_FALSE(PortCharReady(port));  // XOFF is not delivered

  WireMemoryFeed(wire, "\x11");
  MachineRigRun(20);
  EXPECT_EQ(WireMemoryTakeSent(wire), "BC");
  EXPECT_FALSE(PortCharReady(port));  // nor is XON
  EXPECT_EQ(PortSoftwareFlowState(port), 1);
}

TEST_F(UartDriver, ReleasingTheHoldByHandRestartsSending) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A, 9600);
  ASSERT_NE(Open(), nullptr);
  PortSetSoftwareFlow(port, true, 0, 0, 0x02);
  WireMemoryFeed(wire, "\x13");
  MachineRigRun(10);
  Send(port, "held");
  MachineRigRun(20);
  EXPECT_EQ(WireMemoryTakeSent(wire), "");
  // Setting the characters this way also lifts the hold, and the waiting text goes out without an
  // XON having arrived.
  PortSetXonXoff(port, true, 'Q', 'S');
  MachineRigRun(20);
  EXPECT_EQ(WireMemoryTakeSent(wire), "held");
  // The new characters are the flow characters now; the old ones are data.
  WireMemoryFeed(wire, "\x13S");
  MachineRigRun(10);
  EXPECT_EQ(ReceiveAll(port), "\x13");
  EXPECT_TRUE(port->xoffReceived);
}

TEST_F(UartDriver, FillingInputSendsOneXoffAndDrainingSendsOneXon) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A, 38400);
  ASSERT_NE(Open(), nullptr);
  // Option 0x01 sends the flow characters. XOFF goes out above 100 waiting characters and XON
  // below 50; the marks themselves trigger nothing.
  PortSetSoftwareFlow(port, true, 100, 50, 0x01);
  ASSERT_EQ(PortResult, kPortOk);
  WireMemoryFeed(wire, std::string(100, 'a'));
  MachineRigRun(60);
  EXPECT_EQ(port->inCount, 100);
  EXPECT_EQ(WireMemoryTakeSent(wire), "");
  WireMemoryFeed(wire, "b");
  MachineRigRun(10);
  EXPECT_EQ(WireMemoryTakeSent(wire), "\x13");
  WireMemoryFeed(wire, "ccccc");
  MachineRigRun(10);
  EXPECT_EQ(WireMemoryTakeSent(wire), "");  // only one
  EXPECT_EQ(PortSoftwareFlowState(port), 3);

  uint8_t ch = 0;
  while (port->inCount > 50) PortGetChar(port, ch);
  MachineRigRun(5);
  EXPECT_EQ(WireMemoryTakeSent(wire), "");
  PortGetChar(port, ch);  // 49 left: below swXonAt
  MachineRigRun(5);
  EXPECT_EQ(WireMemoryTakeSent(wire), "\x11");
  PortGetChar(port, ch);
  MachineRigRun(5);
  EXPECT_EQ(WireMemoryTakeSent(wire), "");
  EXPECT_EQ(PortSoftwareFlowState(port), 1);
}

TEST_F(UartDriver, ModemLinesGateSending) {
  // 0x08 and 0x04 each make sending depend on a modem line. Adding 0x80 or 0x40 turns the sense
  // round, so that sending is held while the line is high.
  struct Case {
    uint8_t flowOptions;
    bool heldWhileConnected;  // CTS and DSR are high while the caller is there
  };
  const Case cases[] = {{0x08, false}, {0x88, true}, {0x04, false}, {0x44, true}, {0x0C, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.flowOptions));
    DriversRigStart();
    SelectUartDriver();
    Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A, 9600);
    ASSERT_NE(Open(), nullptr);
    PortSetHardwareFlow(port, true, 0, 0, c.flowOptions);
    ASSERT_EQ(PortResult, kPortOk);
    EXPECT_EQ(PortHardwareFlowState(port), 1);
    PortPutChar(port, 'A');
    MachineRigRun(5);
    EXPECT_EQ(WireMemoryTakeSent(wire), c.heldWhileConnected ? "" : "A");
    EXPECT_EQ(PortHardwareFlowState(port), c.heldWhileConnected ? 2 : 1);
    if (c.heldWhileConnected) {
      // The lines drop with the caller; the modem status interrupt lets the character go.
      WireMemoryDisconnect(wire);
      MachineRigRun(5);
      EXPECT_EQ(port->outCount, 0);
      EXPECT_EQ(PortHardwareFlowState(port), 1);
      EXPECT_FALSE(PortCarrier(port));
    }
    PortClose(port);
  }
}

TEST_F(UartDriver, FillingInputDropsRtsAndDrainingRaisesIt) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A, 38400);
  ASSERT_NE(Open(), nullptr);
  // The marks work as they do for XOFF: 21 characters drop RTS, 10 still leave it down, and 9
  // raise it.
  PortSetHardwareFlow(port, true, 20, 10, 0x02);
  ASSERT_EQ(PortResult, kPortOk);
  WireMemoryFeed(wire, std::string(20, 'a'));
  MachineRigRun(20);
  EXPECT_EQ(Inp(kCom1 + 4) & 0x02, 0x02);
  WireMemoryFeed(wire, "b");
  MachineRigRun(10);
  EXPECT_EQ(Inp(kCom1 + 4) & 0x03, 0x01);  // RTS down, DTR stays
  EXPECT_EQ(PortHardwareFlowState(port), 3);
  uint8_t ch = 0;
  while (port->inCount > 10) PortGetChar(port, ch);
  EXPECT_EQ(Inp(kCom1 + 4) & 0x02, 0);
  // RTS rises inside PortGetChar itself; the machine is not run before the register is read.
  PortGetChar(port, ch);
  EXPECT_EQ(Inp(kCom1 + 4) & 0x03, 0x03);
  EXPECT_EQ(PortHardwareFlowState(port), 1);
}

TEST_F(UartDriver, FlowSettersCheckTheirArguments) {
  // The buffers hold 64. A stop mark of 65 is more than that, and a resume mark of 21 lies above
  // its stop mark of 20, so both are refused. Equal marks of 64 pass, and so do zeros where the
  // options do not ask for input to be stopped. A hardware call without options is refused.
  struct Case {
    bool hardware;
    uint16_t stopAt, resumeAt;
    uint8_t options;
    uint16_t result;
  };
  const Case cases[] = {
      {true, 20, 10, 0x00, kPortBadFlowOption},
      {true, 9, 9, 0x01, kPortBadThreshold},
      {true, 65, 10, 0x02, kPortBadThreshold},
      {true, 20, 21, 0x01, kPortBadThreshold},
      {true, 0, 0, 0x08, kPortOk},
      {true, 64, 10, 0x03, kPortOk},
      {false, 100, 200, 0x01, kPortBadThreshold},
      {false, 64, 64, 0x01, kPortOk},
      {false, 0, 0, 0x02, kPortOk},
  };
  DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
  ASSERT_NE(Open(0, 64, 64), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hardware << " " << c.stopAt << " " << c.resumeAt);
    if (c.hardware)
      PortSetHardwareFlow(port, true, c.stopAt, c.resumeAt, c.options);
    else
      PortSetSoftwareFlow(port, true, c.stopAt, c.resumeAt, c.options);
    EXPECT_EQ(PortResult, c.result);
  }
  PortSetHardwareFlow(port, false, 0, 0, 0);
  PortSetSoftwareFlow(port, false, 0, 0, 0);
  EXPECT_EQ(PortHardwareFlowState(port), 0);
  EXPECT_EQ(PortSoftwareFlowState(port), 0);
}

// --- Modem lines and carrier --------------------------------------------------------------

TEST_F(UartDriver, ModemLinesAndCarrier) {
  Wire* wire = DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
  ASSERT_NE(Open(), nullptr);
  EXPECT_TRUE(PortCarrier(port));
  PortSetModem(port, false, true);
  // DTR is bit 0x01, RTS 0x02 and OUT2 0x08. The call changes the first two and leaves OUT2 set,
  // which on a PC lets the chip's interrupt through.
  EXPECT_EQ(Inp(kCom1 + 4), 0x0A);
  bool dtr = true, rts = false;
  PortGetModem(port, dtr, rts);
  EXPECT_FALSE(dtr);
  EXPECT_TRUE(rts);
  PortSetModem(port, true, true);
  WireMemoryDisconnect(wire);
  MachineRigRun(5);
  // DCD dropped, and its change flag stays until someone clears it.
  EXPECT_EQ(PortModemBits(port, 0x0F) & 0x88, 0x08);
  EXPECT_EQ(PortModemStatus(port) & 0x0F, 0x0B);
  EXPECT_FALSE(PortCarrier(port));
}

TEST_F(UartDriver, OpenWithLineSettingsAndModemLines) {
  // Option 0x0040 raises DTR and RTS at the open; without it the register holds just OUT2, 0x08.
  struct Case {
    uint16_t options;
    uint8_t mcr;
  };
  for (const Case& c : {Case{0x0040, 0x0B}, Case{0x0000, 0x08}}) {
    DriversRigStart();
    SelectUartDriver();
    DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
    PortOpen(port, 0, 2400, kParityEven, 7, 1, 100, 100, c.options);
    ASSERT_EQ(PortResult, kPortOk);
    EXPECT_EQ(port->options, c.options);
    EXPECT_EQ(Inp(kCom1 + 4), c.mcr);
    EXPECT_EQ(Inp(kCom1 + 3), 0x1A);
    PortClose(port);
  }
  DriversRigStart();
  SelectUartDriver();
  DriversRigUart(kCom1, 4, UartVariant::Uart16550A);
  PortOpen(port, 0, 50, kParityNone, 8, 1, 100, 100, 0x77);  // speed refused: nothing kept
  EXPECT_EQ(PortResult, kPortBadBaudUart);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(PortTable[1], nullptr);
  EXPECT_FALSE(InterruptEntryInUse(1));
}

}  // namespace
