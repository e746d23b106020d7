#pragma once
#include <cstdint>

// The glyphs of the PC's character set, code page 437, as Unicode: what the screen shows
// for every byte, the control codes included (the wire's transcoding keeps those as codes).

// The character the PC draws for byte ch (all of them below 10000h).
char32_t Cp437ToUnicode(uint8_t ch);

// ch as UTF-8 into out; returns the number of bytes (1 to 3).
int Cp437GlyphToUtf8(uint8_t ch, char (&out)[4]);

// The byte that draws Unicode character c, or -1 when code page 437 has none.
int UnicodeToCp437(char32_t c);
