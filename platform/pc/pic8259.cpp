#include "platform/pc/pic8259.h"

#include <bit>

namespace {

constexpr uint8_t kCascadeIrq = 2;

// Lowest set bit (highest priority), or 8 for none.
int HighestBit(uint8_t bits) {
  return bits ? std::countr_zero(unsigned(bits)) : 8;
}

// The request this chip would raise now: unmasked, and strictly above whatever is in
// service. -1 for none.
int ChipCandidate(const Pic8259& pic) {
  const int request = HighestBit(uint8_t(pic.irr & ~pic.imr));
  if (request == 8) return -1;
  const int current = HighestBit(pic.isr);
  return request < current ? request : -1;
}

// The slave's output drives master IR2 as a level: high while it has a candidate.
void UpdateCascade(PicPair& pics) {
  Pic8259& master = pics.master;
  const bool slaveOut = ChipCandidate(pics.slave) >= 0;
  const uint8_t bit = 1u << kCascadeIrq;
  if (slaveOut) {
    if (!(master.lines & bit)) master.irr |= bit;
    master.lines |= bit;
  } else {
    master.lines &= uint8_t(~bit);
    master.irr &= uint8_t(~bit);
  }
}

void EndOfInterrupt(Pic8259& pic) {
  const int n = HighestBit(pic.isr);
  if (n < 8) pic.isr &= uint8_t(~(1u << n));
}

void WriteCommand(Pic8259& pic, uint8_t value) {
  if (value & 0x10) {  // ICW1: start of initialisation
    pic.imr = 0;
    pic.isr = 0;
    pic.irr = 0;
    pic.readIsr = false;
    pic.icw4Needed = value & 0x01;
    pic.single = value & 0x02;
    pic.initStep = 2;
    return;
  }
  if ((value & 0x18) == 0x00) {  // OCW2
    const uint8_t command = value >> 5;
    if (command == 1) EndOfInterrupt(pic);                          // non-specific EOI
    if (command == 3) pic.isr &= uint8_t(~(1u << (value & 0x07)));  // specific EOI
    return;
  }
  if ((value & 0x18) == 0x08) {  // OCW3
    if (value & 0x02) pic.readIsr = value & 0x01;
  }
}

void WriteData(Pic8259& pic, uint8_t value) {
  switch (pic.initStep) {
    case 2:  // ICW2: vector base
      pic.vectorBase = value & 0xF8;
      pic.initStep = pic.single ? (pic.icw4Needed ? 4 : 0) : 3;
      return;
    case 3:  // ICW3: cascade wiring, fixed on a PC
      pic.initStep = pic.icw4Needed ? 4 : 0;
      return;
    case 4:  // ICW4: 8086 mode and normal EOI assumed
      pic.initStep = 0;
      return;
    default:
      pic.imr = value;  // OCW1
  }
}

}  // namespace

uint8_t PicRead(const Pic8259& pic, uint16_t offset) {
  if (offset & 1) return pic.imr;
  return pic.readIsr ? pic.isr : pic.irr;
}

void PicWrite(PicPair& pics, Pic8259& pic, uint16_t offset, uint8_t value) {
  if (offset & 1)
    WriteData(pic, value);
  else
    WriteCommand(pic, value);
  UpdateCascade(pics);
}

void PicSetLine(PicPair& pics, uint8_t irq, bool level) {
  if (irq > 15) return;
  Pic8259& pic = irq < 8 ? pics.master : pics.slave;
  const uint8_t bit = uint8_t(1u << (irq & 7));
  if (level) {
    if (!(pic.lines & bit)) pic.irr |= bit;
    pic.lines |= bit;
  } else {
    pic.lines &= uint8_t(~bit);
    pic.irr &= uint8_t(~bit);
  }
  UpdateCascade(pics);
}

bool PicHasRequest(const PicPair& pics) {
  return ChipCandidate(pics.master) >= 0;
}

int PicAcknowledge(PicPair& pics) {
  Pic8259& master = pics.master;
  const int n = ChipCandidate(master);
  if (n < 0) return -1;
  const uint8_t bit = uint8_t(1u << n);
  master.irr &= uint8_t(~bit);
  master.isr |= bit;
  if (n != kCascadeIrq) return master.vectorBase + n;
  Pic8259& slave = pics.slave;
  const int m = ChipCandidate(slave);
  int vector = slave.vectorBase + 7;  // spurious: the request went away
  if (m >= 0) {
    const uint8_t sbit = uint8_t(1u << m);
    slave.irr &= uint8_t(~sbit);
    slave.isr |= sbit;
    vector = slave.vectorBase + m;
  }
  UpdateCascade(pics);
  return vector;
}

void PicDefaultEndOfInterrupt(PicPair& pics, uint8_t vector) {
  // A specific end of interrupt for the level that vector belongs to, so a spurious
  // vector (nothing in service at that level) leaves other levels alone.
  const auto endLevel = [](Pic8259& pic, int level) { pic.isr &= uint8_t(~(1u << level)); };
  if (vector >= pics.slave.vectorBase && vector < pics.slave.vectorBase + 8) {
    endLevel(pics.slave, vector - pics.slave.vectorBase);
    endLevel(pics.master, kCascadeIrq);
  } else if (vector >= pics.master.vectorBase && vector < pics.master.vectorBase + 8) {
    endLevel(pics.master, vector - pics.master.vectorBase);
  }
  UpdateCascade(pics);
}
