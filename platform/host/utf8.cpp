#include "platform/host/utf8.h"

#include "platform/host/cp437.h"

void WireEncodeUtf8(uint8_t byte, std::string& out) {
  if (byte < 0x80) {
    out.push_back(char(byte));
    return;
  }
  char bytes[4];
  const int n = Cp437GlyphToUtf8(byte, bytes);
  out.append(bytes, size_t(n));
}

bool Utf8DecodeByte(Utf8Decoder& d, uint8_t byte, uint8_t& out) {
  if (d.remaining > 0) {
    if ((byte & 0xC0) == 0x80) {
      d.codePoint = (d.codePoint << 6) | (byte & 0x3F);
      if (--d.remaining > 0) return false;
      const int cp437 = d.codePoint < 0x80 ? int(d.codePoint) : UnicodeToCp437(d.codePoint);
      out = cp437 >= 0 ? uint8_t(cp437) : '?';
      return true;
    }
    // A character cut short by a lead or ASCII byte is dropped; this byte starts afresh.
    d.remaining = 0;
  }
  if (byte < 0x80) {
    out = byte;
    return true;
  }
  if ((byte & 0xE0) == 0xC0) {
    d.codePoint = byte & 0x1F;
    d.remaining = 1;
  } else if ((byte & 0xF0) == 0xE0) {
    d.codePoint = byte & 0x0F;
    d.remaining = 2;
  } else if ((byte & 0xF8) == 0xF0) {
    d.codePoint = byte & 0x07;
    d.remaining = 3;
  } else {
    out = '?';  // a stray continuation byte or an invalid lead
    return true;
  }
  return false;
}
