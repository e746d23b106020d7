#pragma once
#include <cstdint>
#include <string>

// A decimal integer as the module's text files hold it: leading blanks, an optional sign,
// at least one digit and nothing after them. Values outside the signed 32-bit range fail.
// On failure value is 0.
bool ParseDecimal(const std::string& text, int32_t& value);
