/*
 * Tracks the current tone and rations bells; a refused bell leaves lastBellMs untouched, so a
 * steady stream of requests still rings at intervals.
 */
#include "platform/pc/speaker.h"

namespace {

// A bell at most this often.
constexpr int64_t kBellIntervalMs = 333;

}  // namespace

bool SpeakerStart(Speaker& speaker, uint16_t hz) {
  speaker.tone = hz;
  if (hz == 0) return false;
  ++speaker.toneCount;
  return true;
}

bool SpeakerBellDue(Speaker& speaker, int64_t nowMs) {
  if (speaker.rangOnce && nowMs - speaker.lastBellMs < kBellIntervalMs) return false;
  speaker.rangOnce = true;
  speaker.lastBellMs = nowMs;
  return true;
}
