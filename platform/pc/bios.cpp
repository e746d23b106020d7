#include "platform/pc/bios.h"

#include "platform/pc/video.h"

namespace {

// The BIOS of a plain AT with a colour VGA, under DOS 5 with no multitasker.
constexpr uint16_t kRomSegment = 0xF000;
constexpr uint16_t kModelOffset = 0xFFFE;
constexpr uint16_t kConfigTableOffset = 0xE6F5;  // where AT-class BIOSes keep the table
constexpr uint16_t kEquipmentWord = 0x0020;      // bits 4-5 = 10b: 80 x 25 colour
constexpr uint8_t kDosMajor = 5;
constexpr uint16_t kCharacterHeight = 16;  // VGA text font

struct BiosState {
  uint8_t model = 0xFC;
  uint8_t submodel = 0x01;
};

BiosState bios;

// The system-configuration table of function C0h: its length word (8), model, submodel,
// BIOS revision and the feature bytes (feature 1: 70h = RTC, cascaded 8259, keyboard
// intercept; a plain AT has no micro channel).
uint8_t ConfigTableByte(uint16_t index) {
  const uint8_t table[] = {0x08, 0x00, bios.model, bios.submodel, 0x00,
                           0x70, 0x00, 0x00,       0x00,          0x00};
  return index < sizeof table ? table[index] : 0xFF;
}

void VideoBios(Registers& r) {
  switch (r.ah()) {
    case 0x00:
      VideoSetMode(r.al() & 0x7F);
      break;
    case 0x01:
      VideoSetCursorShape(uint8_t(r.cx >> 8), uint8_t(r.cx & 0xFF));
      break;
    case 0x0F:
      r.setAl(VideoGetMode());
      r.setAh(kScreenColumns);
      r.setBh(0);  // page 0
      break;
    case 0x12:
      if (r.bl() == 0x10) {  // EGA/VGA information: colour, 256 KB
        r.setBh(0);
        r.setBl(3);
      }
      break;
    case 0x11:
      if (r.al() == 0x30 && r.bh() == 0) {  // font information
        r.cx = kCharacterHeight;
        r.dx = uint16_t((r.dx & 0xFF00) | (kScreenRows - 1));
      }
      break;
    default:
      break;
  }
}

void SystemServices(Registers& r) {
  if (r.ah() != 0xC0) return;  // DESQview's API calls and the rest find nobody
  r.es = kRomSegment;
  r.bx = kConfigTableOffset;
  r.setAh(0);
  r.carry = false;
}

void Dos(Registers& r) {
  if (r.ah() == 0x30) {
    r.ax = kDosMajor;  // 5.00
    r.bx = 0;
    r.cx = 0;
  } else if (r.ax == 0x3306) {
    r.bx = kDosMajor;  // true version 5.00
    r.dx = 0;
  } else if (r.ax == 0x2B01) {
    r.setAl(0xFF);  // an invalid date to DOS: DESQview is not there to answer
  }
}

void Multiplex(Registers& r) {
  if (r.ax == 0x1600) {
    r.setAl(0x00);  // no Windows enhanced mode
  } else if (r.ax == 0x1680) {
    IdleWait();  // release the time slice
    r.setAl(0x00);
  }
}

}  // namespace

void BiosService(uint8_t number, Registers& regs) {
  switch (number) {
    case 0x10:
      VideoBios(regs);
      break;
    case 0x11:
      regs.ax = kEquipmentWord;
      break;
    case 0x15:
      SystemServices(regs);
      break;
    case 0x21:
      Dos(regs);
      break;
    case 0x28:
      IdleWait();
      break;
    case 0x2F:
      Multiplex(regs);
      break;
    default:
      break;
  }
}

void BiosSetModel(uint8_t model, uint8_t submodel) {
  bios.model = model;
  bios.submodel = submodel;
}

uint8_t BiosPeekRom(uint16_t segment, uint16_t offset) {
  uint32_t linear = uint32_t(segment) * 16 + offset;
  constexpr uint32_t kModel = uint32_t(kRomSegment) * 16 + kModelOffset;
  constexpr uint32_t kTable = uint32_t(kRomSegment) * 16 + kConfigTableOffset;
  if (linear == kModel) return bios.model;
  if (linear >= kTable && linear < kTable + 10) return ConfigTableByte(uint16_t(linear - kTable));
  return 0xFF;
}
