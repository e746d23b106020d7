#include <gtest/gtest.h>

#include <string>

#include "platform/host/clock.h"
#include "platform/host/wire.h"
#include "platform/pc/machine.h"
#include "platform/pc/uart16550.h"
#include "tests/support/machine_rig.h"

namespace {

constexpr uint16_t kBase = 0x3F8;
constexpr uint16_t kRbr = kBase, kIer = kBase + 1, kIir = kBase + 2, kLcr = kBase + 3,
                   kMcr = kBase + 4, kLsr = kBase + 5, kMsr = kBase + 6, kScr = kBase + 7;

class UartTest : public ::testing::Test {
 protected:
  MachineRig rig;

  void Attach(UartVariant variant, int32_t baud = 38400) { MachineRigUart(variant, baud, &wire); }

  Wire* wire = nullptr;
};

// --- Registers per variant ------------------------------------------------------------

struct VariantCase {
  UartVariant variant;
  uint8_t scratchReadsBack;  // after writing 5Ah
  uint8_t fifoBitsAfterC1;   // IIR bits 7..6 after FCR C1h
};

class UartVariantTest : public UartTest, public ::testing::WithParamInterface<VariantCase> {};

TEST_P(UartVariantTest, DetectionRegistersAnswerAsTheChipWould) {
  const VariantCase& c = GetParam();
  Attach(c.variant);
  Outp(kScr, 0x5A);
  EXPECT_EQ(Inp(kScr), c.scratchReadsBack);
  Outp(kIer, 0xFF);
  EXPECT_EQ(Inp(kIer), 0x0F);  // bits 4..7 always read 0
  Outp(kIer, 0);
  EXPECT_EQ(Inp(kIir) & 0x30, 0);
  Outp(kIir, 0xC1);  // FCR
  EXPECT_EQ(Inp(kIir) & 0xC0, c.fifoBitsAfterC1);
  Outp(kIir, 0x00);
  EXPECT_EQ(Inp(kIir) & 0xC0, 0);
  // Loop-back with RTS and OUT2 shows CTS and DCD.
  Outp(kMcr, 0x1A);
  EXPECT_EQ(Inp(kMsr) & 0xF0, 0x90);
  EXPECT_EQ(Inp(kMcr) & 0xE0, 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, UartVariantTest,
                         ::testing::Values(VariantCase{UartVariant::Uart8250B, 0xFF, 0x00},
                                           VariantCase{UartVariant::Uart16450, 0x5A, 0x00},
                                           VariantCase{UartVariant::Uart16550, 0x5A, 0x80},
                                           VariantCase{UartVariant::Uart16550A, 0x5A, 0xC0}));

// --- Divisor latch and line control ---------------------------------------------------

TEST_F(UartTest, DivisorLatchSharesOffsetsZeroAndOneUnderDlab) {
  Attach(UartVariant::Uart16550A, 2400);
  Outp(kLcr, 0x83);
  EXPECT_EQ(Inp(kRbr), 48);  // the speed the port was left at
  EXPECT_EQ(Inp(kIer), 0);
  Outp(kRbr, 0x80);
  Outp(kIer, 0x01);
  EXPECT_EQ(Inp(kRbr) | (Inp(kIer) << 8), 0x0180);
  Outp(kLcr, 0x1B);
  EXPECT_EQ(Inp(kLcr), 0x1B);
  Outp(kIer, 0x05);
  EXPECT_EQ(Inp(kIer), 0x05);  // IER again, the latch untouched
  Outp(kLcr, 0x9B);
  EXPECT_EQ(Inp(kIer), 0x01);
}

// --- Interrupt identification ----------------------------------------------------------

TEST_F(UartTest, IirShowsSourcesInPriorityOrderAndEachReadClearsItsOwn) {
  Attach(UartVariant::Uart16450);
  WireMemoryFeed(wire, "AB");
  MachineRigRun(20);  // nobody reads: B overruns A
  WireMemoryDisconnect(wire);
  MachineRigRun(1);
  Outp(kIer, 0x0F);
  EXPECT_EQ(Inp(kIir), 0x06);
  EXPECT_EQ(Inp(kLsr) & 0x03, 0x03);  // overrun and data ready
  EXPECT_EQ(Inp(kIir), 0x04);
  EXPECT_EQ(Inp(kRbr), 'B');  // character mode: the new byte replaced the old
  EXPECT_EQ(Inp(kIir), 0x02);
  EXPECT_EQ(Inp(kIir), 0x00);  // the read that showed THR empty cleared it
  const uint8_t msr = Inp(kMsr);
  EXPECT_EQ(msr & 0x08, 0x08);  // DCD changed
  EXPECT_EQ(msr & 0x80, 0x00);  // and is gone
  EXPECT_EQ(Inp(kIir), 0x01);
  EXPECT_EQ(Inp(kLsr) & 0x1E, 0);
  EXPECT_EQ(Inp(kMsr) & 0x0F, 0);
}

TEST_F(UartTest, ThrEmptySurvivesAnIirReadShowingAHigherSource) {
  Attach(UartVariant::Uart16450, 2400);
  WireMemoryFeed(wire, "x");
  MachineRigRun(10);
  Outp(kIer, 0x03);
  EXPECT_EQ(Inp(kIir), 0x04);
  EXPECT_EQ(Inp(kIir), 0x04);
  Inp(kRbr);
  EXPECT_EQ(Inp(kIir), 0x02);
  EXPECT_EQ(Inp(kIir), 0x01);
  Outp(kIer, 0x03);  // rewriting IER with THR empty enabled raises it again
  EXPECT_EQ(Inp(kIir), 0x02);
  Outp(kRbr, 'y');  // moves on to the idle shift register at once: THR empty again
  EXPECT_EQ(Inp(kIir), 0x02);
  Outp(kRbr, 'z');  // waits in THR behind y
  EXPECT_EQ(Inp(kIir), 0x01);
  EXPECT_EQ(Inp(kLsr) & 0x60, 0x00);
  MachineRigRun(5);  // y has left, z moved on
  EXPECT_EQ(Inp(kIir), 0x02);
  EXPECT_EQ(WireMemoryTakeSent(wire), "y");
}

namespace {
int irqCount = 0;
uint8_t msrSeen = 0;
void CountingHandler() {
  ++irqCount;
  for (uint8_t iir = Inp(kIir); !(iir & 1); iir = Inp(kIir)) {
    if ((iir & 0x06) == 0x00) msrSeen = Inp(kMsr);
    if ((iir & 0x06) == 0x04) Inp(kRbr);
  }
  Outp(0x20, 0x20);
}
}  // namespace

TEST_F(UartTest, Out2GatesTheIrqLine) {
  Attach(UartVariant::Uart16550A);
  irqCount = 0;
  SetInterruptVector(0x0C, CountingHandler);
  MachineRigUnmask(4);
  Outp(kMcr, 0x03);  // DTR and RTS, OUT2 off
  Outp(kIer, 0x02);
  MachineRigRun(1);
  EXPECT_EQ(irqCount, 0);
  Outp(kMcr, 0x0B);
  EXPECT_EQ(irqCount, 1);
}

TEST_F(UartTest, LostCallerDropsDcdWithAModemStatusInterrupt) {
  Attach(UartVariant::Uart16550A);
  irqCount = 0;
  msrSeen = 0;
  SetInterruptVector(0x0C, CountingHandler);
  MachineRigUnmask(4);
  EXPECT_EQ(Inp(kMsr) & 0xB0, 0xB0);  // DCD, DSR and CTS while the caller is there
  Outp(kIer, 0x08);
  MachineRigRun(5);
  EXPECT_EQ(irqCount, 0);
  WireMemoryDisconnect(wire);
  MachineRigRun(1);
  EXPECT_EQ(irqCount, 1);
  EXPECT_EQ(msrSeen, 0x0B);  // DCTS, DDSR, DDCD set; all three lines low
}

namespace {
// Sends three bytes from inside the interrupt, waiting for THR empty before each.
void SendingHandler() {
  for (char c : std::string("abc")) {
    while (!(Inp(kLsr) & 0x20)) {
    }
    Outp(kRbr, uint8_t(c));
  }
  Outp(kIer, 0);
  Outp(0x20, 0x20);
}
}  // namespace

TEST_F(UartTest, AWaitInsideTheInterruptHandlerStillSeesTheLineMove) {
  Attach(UartVariant::Uart16450, 300);
  SetInterruptVector(0x0C, SendingHandler);
  MachineRigUnmask(4);
  const int64_t start = ClockMonotonicMs();
  Outp(kIer, 0x02);                           // THR empty: the handler runs at once
  EXPECT_EQ(Inp(kIer), 0x00);                 // the handler has run
  EXPECT_GE(ClockMonotonicMs() - start, 33);  // c waited for a to leave at 300 baud
  MachineRigRun(100);
  EXPECT_EQ(WireMemoryTakeSent(wire), "abc");
}

namespace {
// A driver's interrupt routine: it answers every THR-empty interrupt with the next byte of
// its text, and switches that interrupt off when the text is out.
std::string streamText;
size_t streamNext = 0;
void StreamingHandler() {
  for (uint8_t iir = Inp(kIir); !(iir & 0x01); iir = Inp(kIir)) {
    if ((iir & 0x0F) != 0x02) continue;
    if (streamNext < streamText.size())
      Outp(kRbr, uint8_t(streamText[streamNext++]));
    else
      Outp(kIer, 0x00);
  }
  Outp(0x20, 0x20);
}
}  // namespace

TEST_F(UartTest, AProgramSendingFromItsInterruptKeepsTheLineBusyWhileTheMachineLooksSeldom) {
  for (UartVariant variant : {UartVariant::Uart16450, UartVariant::Uart16550A}) {
    SCOPED_TRACE(variant == UartVariant::Uart16450 ? "16450" : "16550A");
    MachineRig fresh;  // a board of this variant's own
    Attach(variant, 115200);
    SetInterruptVector(0x0C, StreamingHandler);
    MachineRigUnmask(4);
    streamText.clear();
    for (int i = 0; i < 3000; ++i) streamText.push_back(char('a' + i % 26));
    streamNext = 0;
    const int64_t start = ClockMonotonicMs();
    Outp(kIer, 0x02);
    // The machine looks only when the UART asks (the idle wait of a program waiting for
    // room in its own buffer).
    std::string sent;
    int looks = 0;
    for (; sent.size() < streamText.size() && looks < 5000; ++looks) {
      MachineWaitForEvent(55000);
      sent += WireMemoryTakeSent(wire);
    }
    EXPECT_EQ(sent, streamText);
    // 3000 characters at 11520 a second take 260 ms: no line time is lost between looks,
    // and a look serves a few milliseconds of the line.
    const int64_t ms = ClockMonotonicMs() - start;
    EXPECT_GE(ms, 260);
    EXPECT_LE(ms, 266);
    EXPECT_LE(looks, 100);
  }
}

// --- Line speed -------------------------------------------------------------------------

struct PaceCase {
  int32_t baud;
  uint8_t lcr;
  int charsPerSecond;
};

class UartPaceTest : public UartTest, public ::testing::WithParamInterface<PaceCase> {};

// A program that polls LSR and writes THR whenever it is empty gets the line's speed.
TEST_P(UartPaceTest, TransmitMovesAtTheDivisorAndFrame) {
  const PaceCase& c = GetParam();
  Attach(UartVariant::Uart16450, c.baud);
  Outp(kLcr, c.lcr);
  const int64_t start = ClockMonotonicMs();
  while (ClockMonotonicMs() - start < 1000)
    if (Inp(kLsr) & 0x20) Outp(kRbr, 'x');
  const int sent = int(WireMemoryTakeSent(wire).size());
  EXPECT_NEAR(sent, c.charsPerSecond, 2);
}

INSTANTIATE_TEST_SUITE_P(Speeds, UartPaceTest,
                         ::testing::Values(PaceCase{2400, 0x03, 240},  // 8N1: 10 bits
                                           PaceCase{2400, 0x1A, 240},  // 7E1: 10 bits
                                           PaceCase{2400, 0x07, 218},  // 8N2: 11 bits
                                           PaceCase{300, 0x03, 30}, PaceCase{9600, 0x03, 960}));

TEST_F(UartTest, ReceiveMovesAtLineSpeedAndLosesNothingWhenReadInTime) {
  Attach(UartVariant::Uart16450, 2400);
  std::string fed;
  for (int i = 0; i < 600; ++i) fed.push_back(char('a' + i % 26));
  WireMemoryFeed(wire, fed);
  std::string got;
  const int64_t start = ClockMonotonicMs();
  while (ClockMonotonicMs() - start < 1000) {
    const uint8_t lsr = Inp(kLsr);
    ASSERT_EQ(lsr & 0x02, 0) << "overrun after " << got.size();
    if (lsr & 0x01) got.push_back(char(Inp(kRbr)));
  }
  EXPECT_NEAR(int(got.size()), 240, 2);
  while (got.size() < fed.size())
    if (Inp(kLsr) & 0x01) got.push_back(char(Inp(kRbr)));
  EXPECT_EQ(got, fed);
}

// --- FIFO -------------------------------------------------------------------------------

TEST_F(UartTest, FifoOverrunKeepsTheFifoAndLosesTheNewBytes) {
  Attach(UartVariant::Uart16550A);
  Outp(kIir, 0xC7);  // FIFO on, both cleared, trigger 14
  std::string fed;
  for (int i = 0; i < 20; ++i) fed.push_back(char('A' + i));
  WireMemoryFeed(wire, fed);
  MachineRigRun(200);
  EXPECT_EQ(Inp(kLsr) & 0x03, 0x03);
  std::string got;
  while (Inp(kLsr) & 0x01) got.push_back(char(Inp(kRbr)));
  EXPECT_EQ(got, fed.substr(0, 16));
}

TEST_F(UartTest, FifoRaisesDataAtTheTriggerLevelAndTimesOutBelowIt) {
  Attach(UartVariant::Uart16550A, 38400);
  Outp(kIir, 0x47);  // trigger 4
  Outp(kIer, 0x01);
  WireMemoryFeed(wire, "ab");
  MachineRigRun(1);
  EXPECT_EQ(Inp(kIir), 0xC1);  // two bytes in, no time-out yet
  MachineRigRun(2);
  EXPECT_EQ(Inp(kIir), 0xCC);  // four character times without a byte or a read
  EXPECT_EQ(Inp(kRbr), 'a');
  EXPECT_EQ(Inp(kIir), 0xC1);  // the read restarted the timer
  WireMemoryFeed(wire, "cde");
  MachineRigRun(2);
  EXPECT_EQ(Inp(kIir), 0xC4);
}

// --- Loop-back --------------------------------------------------------------------------

TEST_F(UartTest, LoopBackReturnsTheByteAndKeepsTheIrqQuiet) {
  Attach(UartVariant::Uart16450);
  irqCount = 0;
  SetInterruptVector(0x0C, CountingHandler);
  MachineRigUnmask(4);
  Outp(kMcr, 0x1B);  // loop, OUT2, RTS, DTR
  Outp(kIer, 0x01);
  Outp(kRbr, 'Q');
  MachineRigRun(2);
  EXPECT_EQ(Inp(kLsr) & 0x01, 0x01);
  EXPECT_EQ(Inp(kIir), 0x04);
  EXPECT_EQ(irqCount, 0);
  EXPECT_EQ(Inp(kRbr), 'Q');
  EXPECT_EQ(WireMemoryTakeSent(wire), "");
  Inp(kMsr);
  Outp(kMcr, 0x19);  // RTS off: CTS follows with its delta
  EXPECT_EQ(Inp(kMsr), 0x01 | 0x20 | 0x80);
}

}  // namespace
