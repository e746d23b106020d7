#include <gtest/gtest.h>

#include <string>

#include "platform/pc/machine.h"
#include "tests/support/machine_rig.h"

namespace {

std::string order;
bool sendEoi = true;
bool flagInsideHandler = true;

void Acknowledge(uint8_t irq) {
  if (!sendEoi) return;
  if (irq >= 8) Outp(0xA0, 0x20);
  Outp(0x20, 0x20);
}

template <uint8_t Irq>
void Handler() {
  flagInsideHandler = InterruptsEnabled();
  order += std::to_string(Irq) + " ";
  Acknowledge(Irq);
}

class PicTest : public ::testing::Test {
 protected:
  MachineRig rig;
  void SetUp() override {
    order.clear();
    sendEoi = true;
    Outp(0x21, 0xFF);
    Outp(0xA1, 0xFF);
    SetInterruptVector(0x09, Handler<1>);
    SetInterruptVector(0x0B, Handler<3>);
    SetInterruptVector(0x0C, Handler<4>);
    SetInterruptVector(0x74, Handler<12>);
    SetInterruptVector(0x70, Handler<8>);
  }

  // Raises the lines with interrupts off, then lets them in.
  void Raise(std::initializer_list<uint8_t> irqs) {
    const bool was = DisableInterrupts();
    for (uint8_t irq : irqs) Set(irq, true);
    RestoreInterrupts(was);
  }

  // One chip output wired to each input.
  void Set(uint8_t irq, bool level) {
    if (lines[irq].set == nullptr) lines[irq] = MachineIrqLine(irq);
    IrqLineSet(lines[irq], level);
  }
  IrqLine lines[16];
};

TEST_F(PicTest, DeliversByPriorityWithCascadeBetweenOneAndThree) {
  for (uint8_t irq : {1, 3, 4, 12}) MachineRigUnmask(irq);
  Raise({4, 12, 3, 1});
  EXPECT_EQ(order, "1 12 3 4 ");
  EXPECT_TRUE(InterruptsEnabled());
}

TEST_F(PicTest, HandlerRunsWithFlagClearAndItIsRestoredAfter) {
  MachineRigUnmask(4);
  flagInsideHandler = true;
  Raise({4});
  EXPECT_EQ(order, "4 ");
  EXPECT_FALSE(flagInsideHandler);
  EXPECT_TRUE(InterruptsEnabled());
}

TEST_F(PicTest, NothingArrivesWhileTheFlagIsClear) {
  MachineRigUnmask(4);
  DisableInterrupts();
  Set(4, true);
  MachinePump();
  Inp(0x21);
  EXPECT_EQ(order, "");
  RestoreInterrupts(true);
  EXPECT_EQ(order, "4 ");
}

TEST_F(PicTest, MaskedRequestWaitsAndArrivesOnUnmask) {
  Set(3, true);
  MachinePump();
  EXPECT_EQ(order, "");
  Outp(0x20, 0x0A);  // read IRR
  EXPECT_EQ(Inp(0x20) & 0x08, 0x08);
  MachineRigUnmask(3);
  EXPECT_EQ(order, "3 ");
}

TEST_F(PicTest, InServiceHoldsEqualAndLowerUntilEoi) {
  sendEoi = false;
  for (uint8_t irq : {3, 4}) MachineRigUnmask(irq);
  Raise({3});
  Set(3, false);
  Raise({3, 4});  // a fresh edge on 3 and a request on 4, both held by 3 in service
  EXPECT_EQ(order, "3 ");
  Outp(0x20, 0x0B);  // read ISR
  EXPECT_EQ(Inp(0x20), 0x08);
  Outp(0x20, 0x20);
  EXPECT_EQ(order, "3 3 ");
  Outp(0x20, 0x20);
  EXPECT_EQ(order, "3 3 4 ");
}

TEST_F(PicTest, SlaveIrqNeedsCascadeUnmaskedAndBothEois) {
  sendEoi = false;
  Outp(0xA1, 0xEF);  // slave IRQ 12 unmasked, cascade still masked
  Raise({12});
  EXPECT_EQ(order, "");
  Outp(0x21, 0xFB);
  EXPECT_EQ(order, "12 ");
  MachineRigUnmask(8);
  MachineRigUnmask(3);
  Raise({8, 3});  // master ISR bit 2 holds both the slave and IRQ 3
  EXPECT_EQ(order, "12 ");
  Outp(0xA0, 0x20);
  EXPECT_EQ(order, "12 ");
  Outp(0x20, 0x20);
  EXPECT_EQ(order, "12 8 ");
}

TEST_F(PicTest, EdgeTriggeredLineMustFallToRequestAgain) {
  MachineRigUnmask(4);
  Raise({4});
  MachinePump();
  EXPECT_EQ(order, "4 ");
  Set(4, true);  // still high: no new edge
  MachinePump();
  EXPECT_EQ(order, "4 ");
  Set(4, false);
  Set(4, true);
  MachinePump();
  EXPECT_EQ(order, "4 4 ");
}

// Two cards on one IRQ: the input stays high while either drives it, so one card's line
// falling and rising again while the other holds it is no new request.
TEST_F(PicTest, OutputsSharingAnInputKeepItHighWhileEitherDrivesIt) {
  MachineRigUnmask(4);
  const IrqLine first = MachineIrqLine(4), second = MachineIrqLine(4);
  IrqLineSet(first, true);
  IrqLineSet(second, true);
  MachinePump();
  EXPECT_EQ(order, "4 ");
  IrqLineSet(first, false);
  IrqLineSet(first, true);
  MachinePump();
  EXPECT_EQ(order, "4 ") << "the second card held the input high";
  IrqLineSet(first, false);
  IrqLineSet(second, false);
  IrqLineSet(second, true);
  MachinePump();
  EXPECT_EQ(order, "4 4 ");
}

TEST_F(PicTest, UnhookedVectorStillEndsItsInterrupt) {
  SetInterruptVector(0x0C, nullptr);
  MachineRigUnmask(4);
  MachineRigUnmask(3);
  Raise({4});
  Raise({3});
  EXPECT_EQ(order, "3 ");
}

TEST_F(PicTest, InitialisationWordsAreAcceptedAndSetTheMask) {
  const uint8_t icw[] = {0x11, 0x08, 0x04, 0x01};
  Outp(0x20, icw[0]);
  for (int i = 1; i < 4; ++i) Outp(0x21, icw[i]);
  EXPECT_EQ(Inp(0x21), 0x00);  // ICW1 cleared the mask
  Outp(0x21, 0xEF);
  EXPECT_EQ(Inp(0x21), 0xEF);
  Raise({4});
  EXPECT_EQ(order, "4 ");
}

}  // namespace
