// Anything a telnet client (or an attacker) sends: what reaches the door and what is
// answered do not depend on how the bytes are split across reads, and the door never gets
// more bytes than were sent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/host/telnet.h"

namespace {

struct Collected {
  std::string toDoor;
  std::string toCaller;
};

void ToDoor(void* context, const uint8_t* bytes, size_t size) {
  static_cast<Collected*>(context)->toDoor.append(reinterpret_cast<const char*>(bytes), size);
}

void ToCaller(void* context, const uint8_t* bytes, size_t size) {
  static_cast<Collected*>(context)->toCaller.append(reinterpret_cast<const char*>(bytes), size);
}

// Feeds bytes in pieces whose lengths come from the pattern (0: all at once).
Collected Filter(const uint8_t* bytes, size_t size, uint8_t pattern) {
  Collected out;
  TelnetFilter* filter = TelnetStart({&out, ToDoor, ToCaller});
  FuzzRequire(filter != nullptr, "the telnet filter starts");
  out.toCaller.clear();  // the opening offers
  size_t at = 0;
  for (unsigned step = pattern; at < size; step = step * 37 + 11) {
    const size_t piece = pattern == 0 ? size : 1 + step % 7;
    const size_t n = piece < size - at ? piece : size - at;
    TelnetReceive(filter, bytes + at, n);
    at += n;
  }
  TelnetEnd(filter);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Collected whole = Filter(data + 1, size - 1, 0);
  const Collected pieces = Filter(data + 1, size - 1, uint8_t(data[0] | 1));
  FuzzRequire(whole.toDoor == pieces.toDoor, "the door gets the same bytes however they arrive");
  FuzzRequire(whole.toDoor.size() <= size - 1, "the filter adds nothing to the input");
  FuzzRequire(whole.toCaller == pieces.toCaller, "the answers do not depend on the pieces");
  return 0;
}
