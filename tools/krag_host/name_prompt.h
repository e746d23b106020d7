// The caller typing a name at the host's prompt over telnet: the host has offered to echo
// and to suppress go-ahead (WILL ECHO, WILL SGA), echoes what is typed, refuses every other
// option the client asks for and keeps telnet commands out of the name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum class PromptScan : uint8_t { Data, Iac, Option, Sub, SubIac };

struct NamePrompt {
  PromptScan scan = PromptScan::Data;
  uint8_t command = 0;   // WILL, WONT, DO or DONT waiting for its option byte
  bool echo = true;      // the host echoes (the client has not refused WILL ECHO)
  bool sga = true;       // the host suppresses go-ahead (nor refused WILL SGA)
  bool afterCr = false;  // the last line ended in CR: an LF or NUL after it belongs to it
  std::string line;      // the name typed so far
};

// What one call made of the bytes: how many it used, whether they ended a line (the name
// is then in line), and the bytes to send the caller (echo and telnet answers).
struct PromptStep {
  std::size_t used = 0;
  bool lineDone = false;
  std::string reply;
};

// The host's opening offer, sent before the first prompt.
std::string NamePromptOffer();
// Reads bytes until a line ends (a CR or LF; the LF or NUL after a CR belongs to it and is
// dropped when it comes) or the bytes run out. A new line starts with the next call.
PromptStep NamePromptFeed(NamePrompt& p, const uint8_t* bytes, std::size_t count);
