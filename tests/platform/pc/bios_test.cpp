/*
 * Calls the machine's DOS, multiplex, video, equipment and system services as a program would, by
 * filling Registers and passing them to Intr, then compares the registers that come back. Where a
 * call changes state, the check goes on through VideoGetCursorShape, VideoGetMode or PeekByte. The
 * fixture gives each test its own MachineRig.
 */
#include "platform/pc/bios.h"

#include <gtest/gtest.h>

#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/machine_rig.h"

namespace {

struct ServiceCase {
  const char* name;
  uint8_t number;
  uint16_t ax, bx;
  uint16_t wantAx, wantBx;
};

// The services through the board's interrupt dispatch, as the program calls them.
class BiosTest : public ::testing::Test {
 protected:
  MachineRig rig;
};

TEST_F(BiosTest, ServicesAnswerAsAnAtWithVgaUnderDos5) {
  // A version comes back with the major number in the low byte and the minor in the high byte, so
  // 5.00 is 0005h. In the last two rows the wanted values equal the inputs, and BX starts at 1234h
  // so that a service that cleared it would show.
  const ServiceCase cases[] = {
      {"DOS version 5.00", 0x21, 0x3000, 0xFFFF, 0x0005, 0x0000},
      {"true version 5.00", 0x21, 0x3306, 0xFFFF, 0x3306, 0x0005},
      {"no DESQview", 0x21, 0x2B01, 0x0000, 0x2BFF, 0x0000},
      {"no Windows", 0x2F, 0x1600, 0x0000, 0x1600, 0x0000},
      {"time slice released", 0x2F, 0x1680, 0x0000, 0x1600, 0x0000},
      {"VGA colour", 0x10, 0x1200, 0xFF10, 0x1200, 0x0003},
      {"equipment: 80x25 colour", 0x11, 0x0000, 0x0000, 0x0020, 0x0000},
      {"unknown DOS call left alone", 0x21, 0x4400, 0x1234, 0x4400, 0x1234},
      {"DESQview API finds nobody", 0x15, 0x101A, 0x1234, 0x101A, 0x1234},
  };
  for (const ServiceCase& c : cases) {
    Registers r;
    r.ax = c.ax;
    r.bx = c.bx;
    Intr(c.number, r);
    EXPECT_EQ(r.ax, c.wantAx) << c.name;
    EXPECT_EQ(r.bx, c.wantBx) << c.name;
  }
}

TEST_F(BiosTest, FontHeightAndCursorShape) {
  Registers font;
  font.ax = 0x1130;
  Intr(0x10, font);
  EXPECT_EQ(font.cx, 16);
  Registers shape;
  shape.ax = 0x0100;
  shape.cx = 0x0E0F;
  Intr(0x10, shape);
  uint8_t start, end;
  VideoGetCursorShape(start, end);
  EXPECT_EQ(start, 0x0E);
  EXPECT_EQ(end, 0x0F);
}

TEST_F(BiosTest, VideoModeIsSetAndRead) {
  Registers set;
  set.ax = 0x0007;
  Intr(0x10, set);
  Registers get;
  get.ax = 0x0F00;
  Intr(0x10, get);
  EXPECT_EQ(get.al(), 7);
  EXPECT_EQ(get.ah(), 80) << "columns";
  EXPECT_EQ(VideoGetMode(), 7);
}

TEST_F(BiosTest, ConfigurationTableFollowsTheModel) {
  EXPECT_EQ(PeekByte(0xF000, 0xFFFE), 0xFC);
  Registers r;
  r.setAh(0xC0);
  // Set beforehand, so that finding it clear below proves the service reported success.
  r.carry = true;
  Intr(0x15, r);
  EXPECT_FALSE(r.carry);
  EXPECT_EQ(r.ah(), 0);
  EXPECT_EQ(PeekByte(r.es, r.bx), 8) << "length of the table";
  EXPECT_EQ(PeekByte(r.es, uint16_t(r.bx + 2)), 0xFC);
  EXPECT_EQ(PeekByte(r.es, uint16_t(r.bx + 3)), 0x01);

  BiosSetModel(0xF8, 0x04);  // a PS/2 model 80
  EXPECT_EQ(PeekByte(0xF000, 0xFFFE), 0xF8);
  // ES:BX is still the address from the one call above: the table in memory must follow the model
  // without the program asking again.
  EXPECT_EQ(PeekByte(r.es, uint16_t(r.bx + 2)), 0xF8);
  EXPECT_EQ(PeekByte(r.es, uint16_t(r.bx + 3)), 0x04);
  // The same byte through another segment:offset of the same address.
  EXPECT_EQ(PeekByte(0xFFFF, 0x000E), 0xF8);
}

}  // namespace
