/*
 * Tests the FOSSIL transport through the general Port calls, at two levels. The first half loads
 * the emulated resident driver with DriversRigFossil and looks at what arrives on the wire, in the
 * port record and in the driver's own settings. The second half puts a recording routine on
 * interrupt 14h and checks the registers of each call. Both share a fixture that selects the
 * transport and holds one port. The resident driver has to be loaded before the port is opened,
 * and the port closed before the rig is started afresh.
 */
#include "transport/fossil_driver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/wire.h"
#include "platform/pc/fossil.h"
#include "platform/pc/machine.h"
#include "tests/support/drivers_rig.h"
#include "tests/support/machine_rig.h"
#include "transport/port.h"

namespace {

// Gives each test a new rig with the FOSSIL transport selected but no resident driver loaded. A
// test loads one itself, because its absence is also a case.
class FossilDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    DriversRigStart();
    SelectFossilDriver();
  }
  void TearDown() override {
    // Closing calls the resident driver, so it comes before the rig is reset. Tests that closed
    // the port themselves or never got one arrive here with nullptr.
    PortClose(port);
    DriversRigStart();
  }

  // The COM index counts from 0, so 0 is COM1. The result is nullptr when opening failed, with the
  // reason left in PortResult.
  ComPort* Open(uint8_t com = 0) {
    PortOpenKeep(port, com, 2048, 2078);
    return port;
  }

  ComPort* port = nullptr;
};

// The speed byte of the resident driver's information block, asked for directly.
uint8_t SpeedByte(uint8_t com) {
  constexpr uint16_t kAt = 0x200;
  Registers regs;
  regs.setAh(0x1B);
  // The length of the buffer offered to the driver: 19 bytes just reach the speed byte at offset
  // 18.
  regs.cx = 19;
  regs.dx = com;
  regs.es = kCallerBufferSegment;
  regs.di = kAt;
  Intr(0x14, regs);
  return PeekByte(kCallerBufferSegment, kAt + 18);
}

// --- Against the resident driver ----------------------------------------------------------

TEST_F(FossilDriver, WithoutAResidentDriverOpenFailsWith2950) {
  EXPECT_EQ(Open(0), nullptr);
  EXPECT_EQ(PortResult, kPortNoFossil);
  DriversRigFossil(0);
  EXPECT_EQ(Open(1), nullptr);  // loaded for COM1 only
  EXPECT_EQ(PortResult, kPortNoFossil);
  // An open that failed must not leave a slot taken.
  for (int slot = 1; slot <= kPortTableSlots; ++slot) EXPECT_EQ(PortTable[slot], nullptr);
}

TEST_F(FossilDriver, OpenTakesTheLineAsTheDriverReportsIt) {
  struct Case {
    int32_t bbsSpeed;
    int32_t baud;
  };
  // Speed bytes E0h, 20h, 60h, 00h, 40h; a speed the byte cannot name shows as 38400.
  const Case cases[] = {{9600, 9600},   {38400, 38400}, {600, 600},
                        {19200, 19200}, {300, 300},     {57600, 38400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bbsSpeed);
    DriversRigStart();
    DriversRigFossil(0, c.bbsSpeed);
    ASSERT_NE(Open(0), nullptr);
    EXPECT_EQ(PortResult, kPortOk);
    // FOSSIL ports start at slot 9 of the table: COM1 takes 9 and COM2, in a later test, 10.
    EXPECT_EQ(port->tableSlot, 9);
    EXPECT_EQ(port->options, 0xA077);
    // Not the 2048 that Open asked for: the buffers belong to the resident driver.
    EXPECT_EQ(port->inSize, 65535);
    int32_t baud = 0;
    // Starting values that no case expects, so PortGetLine has to fill in each of them.
    uint8_t parity = 9, dataBits = 0, stopBits = 0;
    PortGetLine(port, baud, parity, dataBits, stopBits, true);
    EXPECT_EQ(baud, c.baud);
    EXPECT_EQ(parity, kParityNone);
    EXPECT_EQ(dataBits, 8);
    EXPECT_EQ(stopBits, 1);
    EXPECT_EQ(port->baud, c.baud);
    PortClose(port);
    EXPECT_EQ(PortTable[9], nullptr);
  }
}

TEST_F(FossilDriver, SetLineSendsSpeedAndFrameInOneByte) {
  struct Case {
    const char* name;
    int32_t recordBaud;  // what the record holds before the call
    int32_t baud;
    uint8_t parity, dataBits, stopBits;
    uint16_t result;
    uint8_t speedByte;  // as the driver holds it afterwards
    int32_t recordBaudAfter;
  };
  // From the top the byte holds three bits of speed, two of parity, one for a second stop bit and
  // two for the data bits less five. 2400 E 7 1 is 101 11 0 10, or BAh; 38400 O 8 2 is 001 01 1
  // 11, or 2Fh. A speed of 0 uses the one in the record, and 14400, which has no code, goes out as
  // code 0, 19200, while the record keeps 14400. A refused setting leaves both the driver (E3h)
  // and the record as they were.
  const Case cases[] = {
      {"2400 E 7 1", 9600, 2400, kParityEven, 7, 1, kPortOk, 0xBA, 2400},
      {"300 N 8 1", 9600, 300, kParityNone, 8, 1, kPortOk, 0x43, 300},
      {"38400 O 8 2", 9600, 38400, kParityOdd, 8, 2, kPortOk, 0x2F, 38400},
      {"9600 N 7 1", 9600, 9600, kParityNone, 7, 1, kPortOk, 0xE2, 9600},
      {"19200 N 5 1", 9600, 19200, kParityNone, 5, 1, kPortOk, 0x00, 19200},
      {"speed kept", 2400, 0, kParityNone, 8, 1, kPortOk, 0xA3, 2400},
      {"unlisted speed kept: 19200", 14400, 0, kParityNone, 8, 1, kPortOk, 0x03, 14400},
      {"unlisted speed", 9600, 1234, kParityNone, 8, 1, kPortBadBaudFossil, 0xE3, 9600},
      {"mark parity", 9600, 2400, kParityMark, 8, 1, kPortBadParity, 0xE3, 9600},
      {"space parity", 9600, 2400, kParitySpace, 8, 1, kPortBadParity, 0xE3, 9600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DriversRigStart();
    DriversRigFossil(0, 9600);
    ASSERT_NE(Open(0), nullptr);
    // Written past the interface so that record and driver disagree. The "speed kept" case then
    // shows which one counts: A3h is the record's 2400, not the driver's 9600.
    port->baud = c.recordBaud;
    PortSetLine(port, c.baud, c.parity, c.dataBits, c.stopBits);
    EXPECT_EQ(PortResult, c.result);
    EXPECT_EQ(SpeedByte(0), c.speedByte);
    EXPECT_EQ(port->baud, c.recordBaudAfter);
    PortClose(port);
  }
}

TEST_F(FossilDriver, CharactersGoBothWays) {
  Wire* wire = DriversRigFossil(0, 9600);
  ASSERT_NE(Open(0), nullptr);
  EXPECT_TRUE(PortTransmitReady(port));
  for (char c : std::string("Howdy")) PortPutChar(port, uint8_t(c));
  EXPECT_EQ(PortResult, kPortOk);
  WireMemoryFeed(wire, "yo");
  // At 9600 baud a character takes about one millisecond, so 20 ms carry both strings across.
  MachineRigRun(20);
  EXPECT_EQ(WireMemoryTakeSent(wire), "Howdy");
  EXPECT_TRUE(PortCarrier(port));
  std::string received;
  uint8_t ch = 0;
  while (PortCharReady(port)) {
    PortGetChar(port, ch);
    EXPECT_EQ(PortResult, kPortOk);
    received += char(ch);
  }
  EXPECT_EQ(received, "yo");

  ch = 'Q';
  PortGetChar(port, ch);
  EXPECT_EQ(ch, 'Q');  // left as it was
  EXPECT_EQ(PortResult, kPortNothingReceivedFossil);

  WireMemoryFeed(wire, "zz");
  MachineRigRun(20);
  // Clears the input side alone; the two characters that have arrived must be gone unread.
  PortFlush(port, true, false);
  EXPECT_FALSE(PortCharReady(port));
  WireMemoryDisconnect(wire);
  MachineRigRun(5);
  EXPECT_FALSE(PortCarrier(port));
}

TEST_F(FossilDriver, PutWithoutWaitingReportsAFullDriverBuffer) {
  // At 300 baud a character needs about 33 ms, so the buffer can be filled faster than the line
  // empties it.
  Wire* wire = DriversRigFossil(0, 300);
  ASSERT_NE(Open(0), nullptr);
  // With this option set the put would wait for room and never report a full buffer.
  PortClearOption(port, kOptFossilWaitPut);
  for (int i = 0; i < kFossilOutputSize; ++i) {
    PortPutChar(port, 'x');
    ASSERT_EQ(PortResult, kPortOk) << i;
  }
  EXPECT_FALSE(PortTransmitReady(port));
  PortPutChar(port, 'y');
  EXPECT_EQ(PortResult, kPortOverflow);
  PortFlush(port, false, true);
  EXPECT_TRUE(PortTransmitReady(port));
  MachineRigRun(100);
  // 100 ms at 300 baud are three characters. More than that would mean the flush had left the full
  // buffer in place.
  EXPECT_LE(WireMemoryTakeSent(wire).size(), 3u);
}

TEST_F(FossilDriver, BufferStatusFollowsTheDriversCounts) {
  struct Case {
    int queued;
    uint16_t options;
    uint16_t outFree, outUsed;
  };
  // Without option 4000h the free count is just a yes or no, 65535 or 0, decided by the whole
  // percentage: with 184 queued, 1864 of 2048 is 91 % and passes; with 185, 1863 is 90 % and does
  // not. With 4000h the real number is given. Option 8000h takes a single queued byte for none, so
  // E077h reports 2048 free where 6077h reports 2047.
  const Case cases[] = {
      {0, 0xA077, 65535, 0},  // more than 90 % free
      {184, 0xA077, 65535, 184},
      {185, 0xA077, 0, 185},  // 1863 of 2048 free is 90 %
      {2048, 0xA077, 0, 2048},
      {1, 0xA077, 65535, 0},  // one byte is taken as the driver's miscount
      {1, 0x2077, 65535, 1},
      {185, 0x6077, 1863, 185},  // the exact count
      {1, 0xE077, 2048, 0},      // and corrected
      {1, 0x6077, 2047, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.queued << " " << std::hex << c.options);
    DriversRigStart();
    Wire* wire = DriversRigFossil(0, 300);
    ASSERT_NE(Open(0), nullptr);
    WireMemoryFeed(wire, std::string(30, 'i'));
    MachineRigRun(1500);  // 30 characters at 300 baud
    // Queued after the long run, because 1.5 seconds at 300 baud would send some 45 of these
    // characters away before they were counted.
    for (int i = 0; i < c.queued; ++i) PortPutChar(port, 'o');
    port->options = c.options;
    uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
    PortBufferStatus(port, inFree, outFree, inUsed, outUsed);
    EXPECT_EQ(outFree, c.outFree);
    EXPECT_EQ(outUsed, c.outUsed);
    EXPECT_EQ(inUsed, 30);
    EXPECT_EQ(inFree, kFossilInputSize - 30);
    PortClose(port);
  }
}

TEST_F(FossilDriver, OperationsTheInterfaceLacks) {
  DriversRigFossil(0);
  ASSERT_NE(Open(0), nullptr);
  bool dtr = false, rts = false;
  uint8_t ch = 7;
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"PortGetModem", [&] { PortGetModem(port, dtr, rts); }},
      {"PortSendBreak", [&] { PortSendBreak(port); }},
      {"PortSetXonXoff", [&] { PortSetXonXoff(port, true, 1, 2); }},
      {"PortSetAddress", [&] { PortSetAddress(0, 0x3F8, 4, 0x0C); }},
      {"PortPeekChar", [&] { PortPeekChar(port, ch, 1); }},
      {"PortStartTransmit", [&] { PortStartTransmit(port); }},
  };
  // Two kinds of refusal: the first four calls end in kPortNotProvided, while peeking and starting
  // the transmitter end in kPortNoDriver.
  const uint16_t expected[] = {kPortNotProvided, kPortNotProvided, kPortNotProvided,
                               kPortNotProvided, kPortNoDriver,    kPortNoDriver};
  for (size_t i = 0; i < operations.size(); ++i) {
    SCOPED_TRACE(operations[i].first);
    // Cleared each time so that a call which sets no result cannot pass on the one before it.
    PortResult = 0;
    operations[i].second();
    EXPECT_EQ(PortResult, expected[i]);
  }
  // PortGetModem reports that it is not provided and still sets both lines to true, where the test
  // had put false.
  EXPECT_TRUE(dtr);
  EXPECT_TRUE(rts);
  EXPECT_EQ(ch, 7);
}

TEST_F(FossilDriver, OpenWithSettingsAndSecondPort) {
  DriversRigFossil(0, 9600);
  DriversRigFossil(1, 9600);
  PortOpen(port, 0, 2400, kParityNone, 8, 1, 100, 100, 0x2000);
  ASSERT_EQ(PortResult, kPortOk);
  EXPECT_EQ(port->options, 0x2000);
  EXPECT_EQ(SpeedByte(0), 0xA3);
  ComPort* second = nullptr;
  PortOpen(second, 1, 1234, kParityNone, 8, 1, 100, 100, 0x2000);  // speed refused
  EXPECT_EQ(PortResult, kPortBadBaudFossil);
  // The speed is refused after the port was asked for, so the open has to give everything back.
  // The next open of the same port shows that it did.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(PortTable[10], nullptr);
  PortOpenKeep(second, 1, 10, 10);
  ASSERT_EQ(PortResult, kPortOk);
  EXPECT_EQ(second->tableSlot, 10);
  PortClose(second);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(PortTable[10], nullptr);
}

// --- The registers of each call, against a recording driver ---------------------------

struct Recorder {
  std::vector<Registers> calls;
  // When false, the set-speed call returns with AX just as it was sent, which is how a driver that
  // does nothing looks to the caller.
  bool answerSetSpeed = true;
  // The answer to function 02h: the character in the low byte, and in the high byte 0 for success
  // or an error.
  uint16_t receiveAnswer = 0x0041;
};
// Global because the service routine is a plain function and has no fixture to reach.
Recorder recorder;

ServiceCall RecordingDriver(Registers& regs) {
  // Kept before anything is answered, so the tests see the registers as the transport sent them.
  recorder.calls.push_back(regs);
  switch (regs.ah()) {
    case 0x00:
      if (recorder.answerSetSpeed) regs.ax = 0x6088;
      return ServiceCall::Answered;
    case 0x02:
      regs.ax = recorder.receiveAnswer;
      return ServiceCall::Answered;
    case 0x03:
      regs.ax = 0x6188;  // a character waits, carrier present
      return ServiceCall::Answered;
    case 0x04:
      // The signature by which a FOSSIL driver makes itself known; with it the open goes on.
      regs.ax = 0x1954;
      return ServiceCall::Answered;
    case 0x1B:
      return ServiceCall::NotAnswered;  // a driver that gives no information
    default:
      return ServiceCall::Answered;
  }
}

// Runs the same Port calls with the recorder in place of a resident driver, so no wire is involved
// and the answers are fixed.
class FossilRegisters : public FossilDriver {
 protected:
  void SetUp() override {
    FossilDriver::SetUp();
    recorder = Recorder{};
    // Installed after the base fixture has started the rig, and with an empty recorder, so the
    // first call on record is the test's own.
    MachineSetService(0x14, RecordingDriver);
  }
  // Needs at least one recorded call, as back() on an empty vector is undefined.
  const Registers& Last() const { return recorder.calls.back(); }
};

TEST_F(FossilRegisters, OpenInitialisesThenAsksForInformation) {
  ASSERT_NE(Open(3), nullptr);
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[0].ah(), 0x04);
  EXPECT_EQ(recorder.calls[0].bx, 0);
  EXPECT_EQ(recorder.calls[0].dx, 3);
  EXPECT_EQ(recorder.calls[1].ah(), 0x1B);
  // The transport offers room for 21 bytes. The recorder fills none of them.
  EXPECT_EQ(recorder.calls[1].cx, 21);
  EXPECT_EQ(recorder.calls[1].es, kCallerBufferSegment);
  EXPECT_EQ(recorder.calls[1].dx, 3);
  EXPECT_EQ(port->baud, 9600);  // the block left at FFh reads as speed code 7
}

TEST_F(FossilRegisters, FlowControlBits) {
  ASSERT_NE(Open(0), nullptr);
  struct Case {
    const char* name;
    bool hardware, enable;
    uint8_t options;
    uint16_t result;
    int al;  // of the 0Fh call; -1 for no call
    uint8_t hardwareState, softwareState;
  };
  // The cases build on each other and must keep their order, since one AL byte carries both kinds
  // of flow control. Option 02h sets bit 01h, option 01h sets bit 08h, and CTS/RTS adds 02h: on
  // top of the 09h of "both ways" that makes 0Bh. Turning software control off leaves 02h, because
  // the hardware part is still on from two cases earlier. The refused case makes no call and
  // changes neither state.
  const Case cases[] = {
      {"obey XOFF", false, true, 0x02, kPortOk, 0x01, 0, 1},
      {"send XOFF", false, true, 0x01, kPortOk, 0x08, 0, 1},
      {"both ways", false, true, 0x03, kPortOk, 0x09, 0, 1},
      {"CTS/RTS too", true, true, 0x0A, kPortOk, 0x0B, 1, 1},
      {"CTS/RTS needs both bits", true, true, 0x08, kPortBadFlowOptionFossil, -1, 1, 1},
      {"software off, hardware stays", false, false, 0, kPortOk, 0x02, 1, 0},
      {"hardware off", true, false, 0, kPortOk, 0x00, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied so that the count of one below covers this case alone.
    recorder.calls.clear();
    if (c.hardware)
      PortSetHardwareFlow(port, c.enable, 0, 0, c.options);
    else
      PortSetSoftwareFlow(port, c.enable, 0, 0, c.options);
    EXPECT_EQ(PortResult, c.result);
    if (c.al < 0) {
      EXPECT_TRUE(recorder.calls.empty());
    } else {
      ASSERT_EQ(recorder.calls.size(), 1u);
      EXPECT_EQ(Last().ah(), 0x0F);
      EXPECT_EQ(Last().al(), c.al);
    }
    EXPECT_EQ(PortHardwareFlowState(port), c.hardwareState);
    EXPECT_EQ(PortSoftwareFlowState(port), c.softwareState);
  }
}

TEST_F(FossilRegisters, ADriverThatDoesNotAnswerRefusesTheLine) {
  ASSERT_NE(Open(9), nullptr);
  // Switched off only after the open, so the speed call is the one that goes unanswered.
  recorder.answerSetSpeed = false;
  PortSetLine(port, 2400, kParityNone, 8, 1);
  EXPECT_EQ(PortResult, kPortFossilLineRefused);
  EXPECT_EQ(Last().ah(), 0x00);
  EXPECT_EQ(Last().al(), 0xA3);
  EXPECT_EQ(Last().dx, 1);  // the COM index is taken modulo 8 here
  // The record keeps the speed from the open, because the driver never took the new one.
  EXPECT_EQ(port->baud, 9600);
}

TEST_F(FossilRegisters, ReceiveAndSendResults) {
  ASSERT_NE(Open(0), nullptr);
  uint8_t ch = 0;
  PortGetChar(port, ch);
  EXPECT_EQ(ch, 'A');
  EXPECT_EQ(PortResult, kPortOk);
  // A high byte other than 0 is an error: the low byte still reads 41h, but the caller gets 255
  // and not A.
  recorder.receiveAnswer = 0x0741;
  PortGetChar(port, ch);
  EXPECT_EQ(ch, 255);
  EXPECT_EQ(PortResult, kPortFossilReceiveFailed);

  PortPutChar(port, 'z');  // waits for room (function 01h)
  EXPECT_EQ(Last().ah(), 0x01);
  EXPECT_EQ(Last().al(), 'z');
  // Without the option the put uses function 0Bh, which returns at once, in place of 01h.
  PortClearOption(port, kOptFossilWaitPut);
  PortPutChar(port, 'w');  // AX stays 0B77h: taken
  EXPECT_EQ(Last().ah(), 0x0B);
  EXPECT_EQ(PortResult, kPortOk);

  PortSetModem(port, false, true);
  EXPECT_EQ(Last().ah(), 0x06);
  EXPECT_EQ(Last().al(), 0);
  // The call carries only DTR, here 0 in AL. RTS is kept in the record alone, as bit 02h.
  EXPECT_EQ(port->modemControl & 0x03, 0x02);
  PortFlush(port, true, true);
  // Input is purged first, with 0Ah, and then output, with 09h.
  EXPECT_EQ(recorder.calls[recorder.calls.size() - 2].ah(), 0x0A);
  EXPECT_EQ(Last().ah(), 0x09);
  PortClose(port);
  EXPECT_EQ(Last().ah(), 0x05);
}

}  // namespace
