#pragma once
#include <cstdint>
#include <string>

// Texts are at most 255 characters, like the length-prefixed strings of the record files.
constexpr std::size_t kMaxText = 255;

// Decimal, no leading blanks or zeros, minus sign when negative.
std::string IntToStr(int64_t value);

// Parses a signed 32-bit number: leading blanks skipped, optional + or -, then decimal
// digits or "$" and hexadecimal digits. Anything else after it, an empty text, or a value
// outside the signed 32-bit range fails. On failure value is 0.
bool ParseLong(const std::string& text, int32_t& value);

// The first n characters of text (all of it when shorter).
std::string LeftOf(const std::string& text, std::size_t n);

// ASCII a-z to A-Z, everything else unchanged.
char UpCaseChar(char c);
