// What a caller types at a number prompt: DoorReadLong gives the signed 32-bit value of the
// edited line (decimal, or "$" and hexadecimal) and 0 for anything else; DoorReadInt its
// low 16 bits.
#include <cstddef>
#include <cstdint>
#include <string>

#include "door/door.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/door_fakes.h"

namespace {

// The line DoorReadLine builds from the keys: 0 is no key, keys that are not line keys
// become ".", backspace takes one back, the line holds 255 and ends at the first CR.
std::string EditedLine(const std::string& keys) {
  std::string line;
  for (char c : keys) {
    auto k = uint8_t(c);
    if (k == 0) continue;
    if (k == 13) break;
    if (!(k == 8 || k == 9 || (k >= 32 && k <= 126))) k = '.';
    if (k == 8) {
      if (!line.empty()) line.pop_back();
    } else if (line.size() < 255) {
      line += char(k);
    }
  }
  return line;
}

int DigitIn(char c, int base) {
  const std::string digits = "0123456789abcdef";
  const std::size_t at = digits.find(char(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  return at != std::string::npos && int(at) < base ? int(at) : -1;
}

// The value of the line, worked out with wide arithmetic that never overflows.
int32_t ExpectedValue(const std::string& line) {
  std::size_t i = line.find_first_not_of(' ');
  if (i == std::string::npos) return 0;
  bool negative = false;
  if (line[i] == '+' || line[i] == '-') negative = line[i++] == '-';
  int base = 10;
  if (i < line.size() && line[i] == '$') {
    base = 16;
    ++i;
  }
  if (i == line.size()) return 0;
  __int128 magnitude = 0;
  for (; i < line.size(); ++i) {
    const int digit = DigitIn(line[i], base);
    if (digit < 0) return 0;
    magnitude = magnitude * base + digit;
    if (magnitude > (__int128(1) << 40)) magnitude = __int128(1) << 40;  // far out of range
  }
  const __int128 value = negative ? -magnitude : magnitude;
  if (value > INT32_MAX || value < INT32_MIN) return 0;
  return int32_t(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool wantInt = data[0] & 1;
  const std::string keys(reinterpret_cast<const char*>(data + 1), size - 1);
  StartDoorForTest(true);
  ScriptDoorKeys({Caller(keys + "\r")});

  const int32_t expected = ExpectedValue(EditedLine(keys));
  int32_t longValue = -1;
  int16_t intValue = -1;
  const int code = FuzzExitCode([&] {
    if (wantInt)
      DoorReadInt(intValue);
    else
      DoorReadLong(longValue);
  });
  FuzzRequire(code == kFuzzReturned, "a typed line ends at its CR");
  if (wantInt)
    FuzzRequire(intValue == int16_t(uint16_t(uint32_t(expected) & 0xFFFF)),
                "DoorReadInt gives the low 16 bits of the line's value");
  else
    FuzzRequire(longValue == expected, "DoorReadLong gives the line's value or 0");
  return 0;
}
