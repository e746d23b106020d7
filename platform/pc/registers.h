#pragma once
#include <cstdint>

// The CPU's registers as a software interrupt sees them: what the caller loads before the
// call and reads back after it.
struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, es = 0, ds = 0;
  bool carry = false;
  uint8_t ah() const { return ax >> 8; }
  uint8_t al() const { return ax & 0xFF; }
  uint8_t bh() const { return bx >> 8; }
  uint8_t bl() const { return bx & 0xFF; }
  void setAh(uint8_t v) { ax = uint16_t((ax & 0x00FF) | (v << 8)); }
  void setAl(uint8_t v) { ax = uint16_t((ax & 0xFF00) | v); }
  void setBh(uint8_t v) { bx = uint16_t((bx & 0x00FF) | (v << 8)); }
  void setBl(uint8_t v) { bx = uint16_t((bx & 0xFF00) | v); }
};

// What a resident service made of a software interrupt: not its call (the BIOS default
// answers), answered, or answered with nothing new (a status or peek call that a program
// polls in a loop: a long run of them idles the machine).
enum class ServiceCall : uint8_t { NotAnswered, Answered, FoundNothing };
