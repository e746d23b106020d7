#pragma once
#include <cstdint>
#include <string>

// Turns what a terminal types into PC keys: plain bytes as they are (DEL as backspace,
// UTF-8 as its code page 437 byte), function and cursor keys of xterm, rxvt and the Linux
// console as extended keys (0 followed by the scan code), and a lone ESC as the key 27
// once nothing has followed it for kLoneEscapeMs.

constexpr int64_t kLoneEscapeMs = 50;

struct ConsoleInputDecoder {
  std::string held;  // an escape sequence or UTF-8 character not yet complete
  int64_t heldSinceMs = 0;
};

// Feeds bytes that arrived at nowMs; the keys they complete are appended to keys.
void ConsoleDecodeInput(ConsoleInputDecoder& decoder, const std::string& bytes, int64_t nowMs,
                        std::string& keys);

// Called when nothing arrived: a sequence left waiting since kLoneEscapeMs or longer is
// given up and its bytes become keys (a lone ESC becomes the key 27).
void ConsoleDecodeTimeout(ConsoleInputDecoder& decoder, int64_t nowMs, std::string& keys);
