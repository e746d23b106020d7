#include "platform/pc/speaker.h"

#include "platform/host/clock.h"
#include "platform/host/console.h"

namespace {

// A bell at most this often, so an alarm of many short tones does not flood the terminal.
constexpr int64_t kBellIntervalMs = 333;

struct SpeakerState {
  uint16_t tone = 0;
  uint32_t toneCount = 0;
  bool rangOnce = false;
  int64_t lastBellMs = 0;
};

SpeakerState speaker;

void RingTerminalBell() {
  if (ConsoleIsHeadless()) return;
  int64_t now = ClockMonotonicMs();
  if (speaker.rangOnce && now - speaker.lastBellMs < kBellIntervalMs) return;
  speaker.rangOnce = true;
  speaker.lastBellMs = now;
  ConsoleBell();
}

}  // namespace

void SpeakerTone(uint16_t hz) {
  if (hz == 0) {
    SpeakerOff();
    return;
  }
  speaker.tone = hz;
  ++speaker.toneCount;
  RingTerminalBell();
}

void SpeakerOff() {
  speaker.tone = 0;
}

uint16_t SpeakerCurrentTone() {
  return speaker.tone;
}
uint32_t SpeakerToneCount() {
  return speaker.toneCount;
}
void SpeakerReset() {
  speaker = SpeakerState{};
}
