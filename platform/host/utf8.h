#pragma once
#include <cstdint>
#include <string>

// UTF-8 on the wire for callers whose terminal is not CP437. Bytes below 80h are ASCII and
// pass unchanged both ways, so control codes and ANSI sequences stay what they are.

// Appends the UTF-8 form of one CP437 byte.
void WireEncodeUtf8(uint8_t byte, std::string& out);

// Decodes UTF-8 arriving in pieces; each complete character becomes its CP437 byte, or
// '?' when CP437 has no such character or the sequence is malformed.
struct Utf8Decoder {
  uint32_t codePoint = 0;
  int remaining = 0;  // continuation bytes still expected
};
// Feeds one byte; true with out set when a character is complete.
bool Utf8DecodeByte(Utf8Decoder& decoder, uint8_t byte, uint8_t& out);
