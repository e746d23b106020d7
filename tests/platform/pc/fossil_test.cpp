/*
 * Drives the FOSSIL driver through interrupt 14h, with an in-memory wire as the caller's end.
 * SetUp attaches the driver to port 0 at 2400 baud and initialises it; tests then feed bytes to
 * the wire, let line time pass with MachineRigRun and take what was sent with WireMemoryTakeSent.
 * Order matters: a fed byte reaches the driver's input once the line has run, and output waits in
 * the driver's buffer until it has.
 */
#include "platform/pc/fossil.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/host/clock.h"
#include "platform/host/wire.h"
#include "platform/pc/machine.h"
#include "platform/pc/uart16550.h"
#include "tests/support/machine_rig.h"

namespace {

constexpr uint16_t kBuffer = 0x0100;  // offset of the caller's buffer in kCallerBufferSegment

Registers Call(uint8_t function, uint8_t al = 0, uint16_t dx = 0) {
  Registers r;
  r.setAh(function);
  r.setAl(al);
  r.dx = dx;
  Intr(0x14, r);
  return r;
}

class FossilTest : public ::testing::Test {
 protected:
  MachineRig rig;
  void SetUp() override {
    wire = WireOpenMemory();
    FossilConfig config;
    config.port = 0;
    config.baud = 2400;
    ASSERT_TRUE(FossilAttach(config, wire));
    Call(0x04);
  }

  // The caller's bytes arrive and ms of line time pass.
  void Receive(const std::string& bytes, int64_t ms = 10) {
    WireMemoryFeed(wire, bytes);
    MachineRigRun(ms);
  }

  // A function on the caller's far buffer (18h, 19h, 1Bh) for cx bytes.
  static Registers BufferCall(uint8_t function, uint16_t cx) {
    Registers r;
    r.setAh(function);
    r.cx = cx;
    r.es = kCallerBufferSegment;
    r.di = kBuffer;
    Intr(0x14, r);
    return r;
  }
  static void PutBuffer(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i)
      PokeByte(kCallerBufferSegment, uint16_t(kBuffer + i), uint8_t(bytes[i]));
  }
  static std::string BufferText(int size) {
    std::string text;
    for (int i = 0; i < size; ++i)
      text.push_back(char(PeekByte(kCallerBufferSegment, uint16_t(kBuffer + i))));
    return text;
  }

  // Function 1Bh into a 21-byte buffer filled with FFh; returns the buffer.
  std::string DriverInfo(uint16_t& ax) {
    // The fill tells untouched bytes from written ones: the driver fills 19, so the last two must
    // still be FFh.
    PutBuffer(std::string(21, '\xFF'));
    ax = BufferCall(0x1B, 21).ax;
    return BufferText(21);
  }

  // Low byte first. The casts to uint8_t keep a char of 80h or more from being sign-extended into
  // the high byte.
  static uint16_t Word(const std::string& b, int at) {
    return uint16_t(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
  }

  // Handed to FossilAttach in SetUp and not closed by the fixture; a second user takes its own
  // reference with WireRetain.
  Wire* wire = nullptr;
};

TEST_F(FossilTest, InitialiseAnswersOnlyForALoadedPort) {
  struct Case {
    uint16_t dx;
    uint16_t ax, bx;
  };
  // DX = FFh is answered like port 0. Port 1 has no driver, so AX keeps the 0400h of the call and
  // BX its 1234h.
  const Case cases[] = {{0, 0x1954, 0x051B}, {0x00FF, 0x1954, 0x051B}, {1, 0x0400, 0x1234}};
  for (const Case& c : cases) {
    Registers r;
    r.setAh(0x04);
    r.bx = 0x1234;
    r.dx = c.dx;
    Intr(0x14, r);
    EXPECT_EQ(r.ax, c.ax) << "port " << c.dx;
    EXPECT_EQ(r.bx, c.bx) << "port " << c.dx;
  }
}

TEST_F(FossilTest, DriverInfoFillsNineteenBytesAndLeavesTheRest) {
  uint16_t ax = 0;
  const std::string b = DriverInfo(ax);
  EXPECT_EQ(ax, 19);
  EXPECT_EQ(Word(b, 0), 19);
  EXPECT_EQ(uint8_t(b[2]), 5);
  EXPECT_EQ(Word(b, 8), kFossilInputSize);
  EXPECT_EQ(Word(b, 10), kFossilInputSize);
  EXPECT_EQ(Word(b, 12), kFossilOutputSize);
  EXPECT_EQ(Word(b, 14), kFossilOutputSize);
  EXPECT_EQ(uint8_t(b[16]), 80);
  EXPECT_EQ(uint8_t(b[17]), 25);
  EXPECT_EQ(uint8_t(b[18]), 0xA3);  // 2400, 8N1
  EXPECT_EQ(b.substr(19), "\xFF\xFF");
  std::string id;
  // Bytes 4 to 7 hold a far pointer, offset first, to the zero-terminated name; the bound of 80
  // makes a missing terminator fail the length check rather than run on.
  for (uint16_t i = 0; i < 80; ++i) {
    const uint8_t c = PeekByte(Word(b, 6), uint16_t(Word(b, 4) + i));
    if (c == 0) break;
    id.push_back(char(c));
  }
  EXPECT_FALSE(id.empty());
  EXPECT_LT(id.size(), 80u);
}

TEST_F(FossilTest, SetSpeedIsReportedInTheSpeedByteAndPacesTheLine) {
  // BAh is 101 11 0 10 in binary: speed code 5, even parity, one stop bit, seven data bits.
  const Registers r = Call(0x00, 0xBA);  // 2400, even parity, 7 data bits, 1 stop
  EXPECT_EQ(r.al() & 0x88, 0x88);
  uint16_t ax = 0;
  EXPECT_EQ(uint8_t(DriverInfo(ax)[18]), 0xBA);
  Call(0x00, 0xE3);  // 9600 8N1
  EXPECT_EQ(uint8_t(DriverInfo(ax)[18]), 0xE3);
  // More than a second's worth: at 9600 with 10 bits a character the line carries 960, so the
  // count shows the pace and not how much was queued.
  for (int i = 0; i < 1500; ++i) Call(0x01, 'x');
  MachineRigRun(1000);
  EXPECT_NEAR(int(WireMemoryTakeSent(wire).size()), 960, 2);
}

TEST_F(FossilTest, StatusShowsBuffersAndCarrier) {
  Registers r = Call(0x03);
  EXPECT_EQ(r.ah() & 0x61, 0x60);  // nothing received, output empty and with room
  EXPECT_EQ(r.al() & 0x88, 0x88);  // always bit 3; DCD
  Receive("k");
  Call(0x01, 'x');
  r = Call(0x03);
  EXPECT_EQ(r.ah() & 0x61, 0x21);  // input waiting, output not empty
  WireMemoryDisconnect(wire);
  MachineRigRun(1);
  r = Call(0x03);
  EXPECT_EQ(r.al() & 0x88, 0x08);
}

TEST_F(FossilTest, TransmitWithWaitWaitsForRoomWhileTheLineMoves) {
  const int64_t start = ClockMonotonicMs();
  for (int i = 0; i < kFossilOutputSize + 48; ++i) Call(0x01, uint8_t('a' + i % 26));
  // 48 characters had to leave first, 4.17 ms each at 2400.
  EXPECT_GE(ClockMonotonicMs() - start, 195);
  EXPECT_LE(ClockMonotonicMs() - start, 260);
  EXPECT_EQ(Call(0x0B, 'z').ax, 0);  // full again: not taken
  // 10 ms at 4.17 ms a character frees two places.
  MachineRigRun(10);
  EXPECT_EQ(Call(0x0B, 'z').ax, 1);
}

TEST_F(FossilTest, ReceivePeekAndBlockReadDeliverInOrder) {
  Receive("hello", 30);
  EXPECT_EQ(Call(0x0C).ax, 'h');
  EXPECT_EQ(Call(0x02).ax, 'h');
  // The peek took nothing and function 02h took the h, so four of the ten bytes asked for are
  // there.
  ASSERT_EQ(BufferCall(0x18, 10).ax, 4);
  EXPECT_EQ(BufferText(4), "ello");
  EXPECT_EQ(Call(0x0C).ax, 0xFFFF);
}

TEST_F(FossilTest, BlockWriteAndPurges) {
  PutBuffer("block");
  EXPECT_EQ(BufferCall(0x19, 5).ax, 5);
  Call(0x08);  // returns when all of it has left
  EXPECT_EQ(WireMemoryTakeSent(wire), "block");
  Call(0x01, 'q');
  Call(0x09);
  Receive("zz", 20);
  Call(0x0A);
  MachineRigRun(20);
  EXPECT_EQ(WireMemoryTakeSent(wire), "");
  EXPECT_EQ(Call(0x03).ah() & 0x01, 0);
}

TEST_F(FossilTest, XoffFromTheCallerHoldsOutputAndIsNotDelivered) {
  // Bit 0 makes the driver obey XOFF (13h) and XON (11h) from the caller.
  Call(0x0F, 0xF1);
  Receive("\x13");
  for (char c : std::string("abc")) Call(0x01, uint8_t(c));
  MachineRigRun(100);
  EXPECT_EQ(WireMemoryTakeSent(wire), "");
  Receive("\x11", 30);
  EXPECT_EQ(WireMemoryTakeSent(wire), "abc");
  EXPECT_EQ(Call(0x03).ah() & 0x01, 0);
}

TEST_F(FossilTest, ControlCCheckReportsOnceAndKeepsItOutOfTheInput) {
  Call(0x10, 0x01);
  Receive("\x03");
  EXPECT_EQ(Call(0x10, 0x01).ax, 1);
  EXPECT_EQ(Call(0x10, 0x01).ax, 0);
  EXPECT_EQ(Call(0x03).ah() & 0x01, 0);
}

TEST_F(FossilTest, AProgramDrivingTheUartTakesTheWireAndInitialiseTakesItBack) {
  UartConfig uart;
  uart.variant = UartVariant::Uart16450;
  UartAttach(uart, WireRetain(wire));
  Receive("a");
  EXPECT_EQ(Call(0x02).al(), 'a');
  // Attaching the UART left the wire with the driver, as the read of a shows; this write to the
  // chip moves it, and b arrives at 3F8h instead.
  Outp(0x3F9, 0x01);  // interrupts on at the UART
  Receive("b");
  EXPECT_EQ(Inp(0x3F8), 'b');
  EXPECT_EQ(Call(0x03).ah() & 0x01, 0);
  Call(0x04);
  Receive("c");
  EXPECT_EQ(Call(0x0C).al(), 'c');
}

}  // namespace
