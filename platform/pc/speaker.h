#pragma once
#include <cstdint>

// The PC speaker. A tone that starts rings the terminal bell (at most a few times a
// second); otherwise it is silent.
void SpeakerTone(uint16_t hz);
void SpeakerOff();

// For tests: the tone sounding now (0 for none) and how many tones were started.
uint16_t SpeakerCurrentTone();
uint32_t SpeakerToneCount();
void SpeakerReset();
