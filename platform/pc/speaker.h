#pragma once
#include <cstdint>

// The PC speaker. A tone that starts rings the terminal bell (at most a few times a
// second); otherwise it is silent.

struct Speaker {
  uint16_t tone = 0;  // the tone sounding now, 0 for none
  uint32_t toneCount = 0;
  bool rangOnce = false;
  int64_t lastBellMs = 0;
};

// Starts a tone (0: stops it); true when a tone started.
bool SpeakerStart(Speaker& speaker, uint16_t hz);
// True when a bell may ring at nowMs, and notes it rung: an alarm of many short tones does
// not flood the terminal.
bool SpeakerBellDue(Speaker& speaker, int64_t nowMs);

// --- On the board the program runs on ----------------------------------------------------
void SpeakerTone(uint16_t hz);
void SpeakerOff();
// For tests: the tone sounding now (0 for none) and how many tones were started.
uint16_t SpeakerCurrentTone();
uint32_t SpeakerToneCount();
void SpeakerReset();
