#include "platform/host/console_input.h"

#include "platform/host/cp437.h"

namespace {

constexpr char kEsc = 0x1B;
constexpr std::size_t kLongestSequence = 16;  // anything longer is noise and is dropped

// PC scan codes of the extended keys.
constexpr uint8_t kF1 = 0x3B, kF2 = 0x3C, kF3 = 0x3D, kF4 = 0x3E, kF5 = 0x3F, kF6 = 0x40,
                  kF7 = 0x41, kF8 = 0x42, kF9 = 0x43, kF10 = 0x44, kF11 = 0x85, kF12 = 0x86;
constexpr uint8_t kHome = 0x47, kUp = 0x48, kPageUp = 0x49, kLeft = 0x4B, kRight = 0x4D,
                  kEnd = 0x4F, kDown = 0x50, kPageDown = 0x51, kInsert = 0x52, kDelete = 0x53,
                  kShiftTab = 0x0F;

struct FinalKey {
  char final;
  uint8_t scan;
};

// ESC [ <final> and ESC O <final> (cursor keys in either mode, xterm's F1-F4).
constexpr FinalKey kLetterKeys[] = {
    {'A', kUp}, {'B', kDown}, {'C', kRight}, {'D', kLeft}, {'H', kHome},     {'F', kEnd},
    {'P', kF1}, {'Q', kF2},   {'R', kF3},    {'S', kF4},   {'Z', kShiftTab},
};

struct TildeKey {
  int number;
  uint8_t scan;
};

// ESC [ <number> ~ of xterm and rxvt (11-14 are rxvt's F1-F4).
constexpr TildeKey kTildeKeys[] = {
    {1, kHome}, {2, kInsert}, {3, kDelete}, {4, kEnd},  {5, kPageUp}, {6, kPageDown}, {7, kHome},
    {8, kEnd},  {11, kF1},    {12, kF2},    {13, kF3},  {14, kF4},    {15, kF5},      {17, kF6},
    {18, kF7},  {19, kF8},    {20, kF9},    {21, kF10}, {23, kF11},   {24, kF12},
};

// The Linux console's ESC [ [ A..E for F1-F5.
constexpr uint8_t kLinuxFunctionKeys[] = {kF1, kF2, kF3, kF4, kF5};

void PushExtended(std::string& keys, uint8_t scan) {
  keys += '\0';
  keys += char(scan);
}

void PushLetterKey(char final, std::string& keys) {
  for (const FinalKey& k : kLetterKeys) {
    if (k.final == final) {
      PushExtended(keys, k.scan);
      return;
    }
  }
}

// A complete control sequence ESC [ params final.
void DispatchCsi(const std::string& held, std::string& keys) {
  char final = held.back();
  if (final != '~') {
    PushLetterKey(final, keys);  // modifiers (ESC [ 1 ; 5 A) are not told apart
    return;
  }
  int number = 0;
  for (std::size_t i = 2; i < held.size() && held[i] >= '0' && held[i] <= '9'; ++i)
    number = number * 10 + (held[i] - '0');
  for (const TildeKey& k : kTildeKeys) {
    if (k.number == number) {
      PushExtended(keys, k.scan);
      return;
    }
  }
}

std::size_t Utf8Length(uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

void FinishUtf8(const std::string& held, std::string& keys) {
  uint8_t lead = uint8_t(held[0]);
  char32_t c = held.size() == 2 ? lead & 0x1F : held.size() == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t i = 1; i < held.size(); ++i) c = c << 6 | (uint8_t(held[i]) & 0x3F);
  int pc = UnicodeToCp437(c);
  if (pc >= 0) keys += char(pc);  // characters the PC cannot show are not typed
}

void StartHolding(ConsoleInputDecoder& d, uint8_t byte, int64_t nowMs) {
  d.held.assign(1, char(byte));
  d.heldSinceMs = nowMs;
}

void DecodeFresh(ConsoleInputDecoder& d, uint8_t byte, int64_t nowMs, std::string& keys) {
  if (byte == kEsc || byte >= 0xC0) {
    StartHolding(d, byte, nowMs);
  } else if (byte == 0x7F) {
    keys += char(8);  // the terminal's backspace key sends DEL; the PC's sends 8
  } else if (byte < 0x80) {
    keys += char(byte);
  }  // a stray UTF-8 continuation byte is dropped
}

void DecodeEscape(ConsoleInputDecoder& d, uint8_t byte, int64_t nowMs, std::string& keys) {
  std::string& held = d.held;
  if (held.size() == 1) {
    if (byte == '[' || byte == 'O') {
      held += char(byte);
      return;
    }
    keys += char(kEsc);  // ESC and then another key (Alt+key on xterm): both are keys
    held.clear();
    DecodeFresh(d, byte, nowMs, keys);
    return;
  }
  if (held[1] == 'O') {
    held.clear();
    PushLetterKey(char(byte), keys);
    return;
  }
  if (held.size() == 2 && byte == '[') {
    held += '[';
    return;
  }
  if (held.size() == 3 && held[2] == '[') {
    held.clear();
    if (byte >= 'A' && byte <= 'E') PushExtended(keys, kLinuxFunctionKeys[byte - 'A']);
    return;
  }
  if (byte >= 0x20 && byte <= 0x3F) {  // parameters and intermediates
    held += char(byte);
    if (held.size() > kLongestSequence) held.clear();
    return;
  }
  if (byte >= 0x40 && byte <= 0x7E) {
    held += char(byte);
    DispatchCsi(held, keys);
    held.clear();
    return;
  }
  held.clear();  // a control character breaks the sequence off and counts on its own
  DecodeFresh(d, byte, nowMs, keys);
}

void DecodeUtf8(ConsoleInputDecoder& d, uint8_t byte, int64_t nowMs, std::string& keys) {
  if ((byte & 0xC0) != 0x80) {
    d.held.clear();
    DecodeFresh(d, byte, nowMs, keys);
    return;
  }
  d.held += char(byte);
  if (d.held.size() < Utf8Length(uint8_t(d.held[0]))) return;
  FinishUtf8(d.held, keys);
  d.held.clear();
}

}  // namespace

void ConsoleDecodeInput(ConsoleInputDecoder& decoder, const std::string& bytes, int64_t nowMs,
                        std::string& keys) {
  ConsoleDecodeTimeout(decoder, nowMs, keys);
  for (char c : bytes) {
    uint8_t byte = uint8_t(c);
    if (decoder.held.empty()) {
      DecodeFresh(decoder, byte, nowMs, keys);
    } else if (decoder.held[0] == kEsc) {
      DecodeEscape(decoder, byte, nowMs, keys);
    } else {
      DecodeUtf8(decoder, byte, nowMs, keys);
    }
  }
}

void ConsoleDecodeTimeout(ConsoleInputDecoder& decoder, int64_t nowMs, std::string& keys) {
  if (decoder.held.empty() || nowMs - decoder.heldSinceMs < kLoneEscapeMs) return;
  // An escape sequence never finished was keys typed one by one (ESC, then "[" ...);
  // half a UTF-8 character is nothing.
  if (decoder.held[0] == kEsc) keys += decoder.held;
  decoder.held.clear();
}
