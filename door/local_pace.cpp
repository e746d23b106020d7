#include "door/local_pace.h"

#include <cstdlib>
#include <string>

#include "platform/host/clock.h"
#include "platform/host/program.h"
#include "platform/pc/machine.h"

namespace {

constexpr char kSettingName[] = "KRAGRACE_LOCAL_BAUD";
constexpr int32_t kDefaultBaud = 38400;
constexpr int32_t kLowestBaud = 50;
constexpr int32_t kHighestBaud = 115200;
constexpr int64_t kBitsPerChar = 10;  // a start bit, eight data bits and a stop bit
constexpr int64_t kNsPerSecond = 1000000000;
// How far the screen may run ahead of the line before it waits: a short burst that keeps
// the waits few (at 38400 baud about 77 characters, some 50 waits a second).
constexpr int64_t kAheadMs = 20;

int64_t NsPerChar(int32_t baud) {
  return baud == 0 ? 0 : kNsPerSecond * kBitsPerChar / baud;
}

// The setting's speed: 0 for off; false when the text is no speed.
bool ParseBaud(const std::string& text, int32_t& baud) {
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  if (lower == "off") {
    baud = 0;
    return true;
  }
  if (text.empty() || text.size() > 6) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  baud = int32_t(std::strtol(text.c_str(), nullptr, 10));
  return baud == 0 || (baud >= kLowestBaud && baud <= kHighestBaud);
}

}  // namespace

LocalPace localPace;

void LocalPaceReadSetting() {
  int32_t baud = kDefaultBaud;
  const char* text = std::getenv(kSettingName);
  if (text != nullptr && *text != '\0' && !ParseBaud(text, baud)) {
    ProgramTellSysop(std::string("kragrace: ") + kSettingName + "=" + text +
                     " is not a line speed (a number of baud from " + std::to_string(kLowestBaud) +
                     " to " + std::to_string(kHighestBaud) + ", or 0 or off for no pacing); " +
                     "the local visit was shown at " + std::to_string(kDefaultBaud) + " baud");
    baud = kDefaultBaud;
  }
  localPace.settingNsPerChar = NsPerChar(baud);
}

void LocalPaceStart() {
  localPace.nsPerChar = localPace.settingNsPerChar;
  localPace.dueNs = 0;
}

void LocalPaceReset() {
  localPace = LocalPace{};
}

void LocalPaceWait(int64_t count) {
  LocalPace& p = localPace;
  const int64_t nowNs = ClockMonotonicUs() * 1000;
  if (p.dueNs < nowNs) p.dueNs = nowNs;  // the line stood idle: it starts sending now
  p.dueNs += count * p.nsPerChar;
  const int64_t aheadMs = (p.dueNs - nowNs) / 1000000;
  if (aheadMs >= kAheadMs) DelayMs(uint32_t(aheadMs));
}
