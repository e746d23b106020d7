#pragma once
#include <cstdint>

// The program's one pseudo-random source: a 32-bit linear congruential generator that
// starts at 0, so every run begins with the same sequence until the race reseeds it.

// Next value in 0 .. n-1 (n taken as unsigned 16-bit; Random(0) is 0).
uint16_t Random(uint16_t n);

// Sets the state from the time of day: high word seconds*256+hundredths,
// low word hours*256+minutes.
void Reseed();

// The raw generator state, for tests and for resetting between runs.
uint32_t RandomState();
void SetRandomState(uint32_t state);
