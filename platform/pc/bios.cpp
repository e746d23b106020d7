#include "platform/pc/bios.h"

namespace {

// The BIOS of a plain AT with a colour VGA, under DOS 5 with no multitasker.
constexpr uint16_t kRomSegment = 0xF000;
constexpr uint16_t kModelOffset = 0xFFFE;
constexpr uint16_t kConfigTableOffset = 0xE6F5;  // where AT-class BIOSes keep the table
constexpr uint16_t kEquipmentWord = 0x0020;      // bits 4-5 = 10b: 80 x 25 colour
constexpr uint8_t kDosMajor = 5;

// The system-configuration table of function C0h: its length word (8), model, submodel,
// BIOS revision and the feature bytes (feature 1: 70h = RTC, cascaded 8259, keyboard
// intercept; a plain AT has no micro channel).
uint8_t ConfigTableByte(const Bios& bios, uint16_t index) {
  const uint8_t table[] = {0x08, 0x00, bios.model, bios.submodel, 0x00,
                           0x70, 0x00, 0x00,       0x00,          0x00};
  return index < sizeof table ? table[index] : 0xFF;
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

BiosCall Multiplex(Registers& r) {
  if (r.ax == 0x1600) {
    r.setAl(0x00);  // no Windows enhanced mode
  } else if (r.ax == 0x1680) {
    r.setAl(0x00);  // the time slice is released
    return BiosCall::GivesUpTimeSlice;
  }
  return BiosCall::Answered;
}

}  // namespace

BiosCall BiosService(uint8_t number, Registers& regs) {
  switch (number) {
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
      return BiosCall::GivesUpTimeSlice;
    case 0x2F:
      return Multiplex(regs);
    default:
      break;
  }
  return BiosCall::Answered;
}

uint8_t BiosPeekRom(const Bios& bios, uint16_t segment, uint16_t offset) {
  uint32_t linear = uint32_t(segment) * 16 + offset;
  constexpr uint32_t kModel = uint32_t(kRomSegment) * 16 + kModelOffset;
  constexpr uint32_t kTable = uint32_t(kRomSegment) * 16 + kConfigTableOffset;
  if (linear == kModel) return bios.model;
  if (linear >= kTable && linear < kTable + 10)
    return ConfigTableByte(bios, uint16_t(linear - kTable));
  return 0xFF;
}
