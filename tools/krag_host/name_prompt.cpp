/*
 * Runs a byte-at-a-time state machine that separates telnet commands from typed text and edits the
 * line as it grows. The state lives in NamePrompt, so a command or a CR LF pair may be split
 * between calls. Replies gather in the returned step for the caller to send. The line is not
 * cleared here when it ends; the caller must take and clear it before feeding more.
 */
#include "tools/krag_host/name_prompt.h"

namespace {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kEcho = 1, kSga = 3;
constexpr std::size_t kLongestName = 30;  // a PLAYER.DAT name field

void Send(std::string& reply, uint8_t command, uint8_t option) {
  reply += char(kIac);
  reply += char(command);
  reply += char(option);
}

// Answers one option command. The host wants ECHO and SGA on its side and nothing on the
// client's; it answers only a request that changes something, so the two ends never loop.
void Negotiate(NamePrompt& p, uint8_t command, uint8_t option, std::string& reply) {
  // The flags start true to match the opening offer, so a client's DO ECHO agrees with the state
  // and gets no answer, while DONT ECHO clears the flag and gets WONT.
  bool* ours = option == kEcho ? &p.echo : option == kSga ? &p.sga : nullptr;
  if (command == kDo && ours == nullptr) {
    Send(reply, kWont, option);
  } else if (ours && (command == kDo || command == kDont) && *ours != (command == kDo)) {
    *ours = command == kDo;
    Send(reply, *ours ? kWill : kWont, option);
  } else if (command == kWill) {
    Send(reply, kDont, option);
  }
}

}  // namespace

std::string NamePromptOffer() {
  std::string offer;
  Send(offer, kWill, kEcho);
  Send(offer, kWill, kSga);
  return offer;
}

PromptStep NamePromptFeed(NamePrompt& p, const uint8_t* bytes, std::size_t count) {
  PromptStep step;
  // Stops right after a line end, leaving later bytes unused so the caller can act on the line
  // first.
  while (step.used < count && !step.lineDone) {
    const uint8_t b = bytes[step.used++];
    switch (p.scan) {
      case PromptScan::Data:
        // Without this, CR LF would end two lines, the second one empty.
        if (p.afterCr && (b == '\n' || b == '\0')) {
          p.afterCr = false;
          break;
        }
        p.afterCr = false;
        if (b == kIac) {
          p.scan = PromptScan::Iac;
        } else if (b == '\r' || b == '\n') {
          p.afterCr = b == '\r';
          step.lineDone = true;
          if (p.echo) step.reply += "\r\n";
        } else if (b == '\b' || b == 127) {
          if (!p.line.empty()) {
            p.line.pop_back();
            if (p.echo) step.reply += "\b \b";
          }
        } else if (b >= ' ' && b < 127 && p.line.size() < kLongestName) {
          p.line += char(b);
          if (p.echo) step.reply += char(b);
        }
        break;
      case PromptScan::Iac:
        // The four option commands are 251 to 254; any other byte except SB ends the command, so a
        // doubled 255 adds nothing to the name.
        if (b >= kWill && b <= kDont) {
          p.command = b;
          p.scan = PromptScan::Option;
        } else {
          p.scan = b == kSb ? PromptScan::Sub : PromptScan::Data;
        }
        break;
      case PromptScan::Option:
        Negotiate(p, p.command, b, step.reply);
        p.scan = PromptScan::Data;
        break;
      case PromptScan::Sub:
        if (b == kIac) p.scan = PromptScan::SubIac;
        break;
      case PromptScan::SubIac:
        // Only IAC SE closes a subnegotiation; a 255 followed by anything else stays inside it and
        // is skipped.
        p.scan = b == kSe ? PromptScan::Data : PromptScan::Sub;
        break;
    }
  }
  return step;
}
