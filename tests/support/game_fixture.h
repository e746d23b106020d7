#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data/player_record.h"
#include "tests/support/harness.h"

// Drives one game area in process: the door on a fake caller's line (its output echoed on
// the local screen) and the virtual clock, the module's and the host's files in one scratch
// directory, a caller record set up by the test.

// What a scripted run of an area left behind.
struct AreaRun {
  bool returned = false;           // the area returned by itself
  int exitCode = 0;                // when it did not: the program's exit code (-1: keys ran out)
  std::vector<std::string> waits;  // the screen each time the area waited for a key
  std::string screen;              // the screen at the end
  std::string sent;                // every byte the caller received
  // What the caller received as text: escape sequences and form feeds left out.
  std::string said() const;
  // Every wait screen and the final screen joined, for looking for a text anywhere.
  std::string all() const;
};

// A time of day the virtual clock is set to at a wait, before that wait's keys are typed.
struct ClockAt {
  std::size_t wait;
  int64_t msOfDay;
};

// The key steps are typed one at a time, each at the next wait for a key.
AreaRun PlayArea(void (*area)(), const std::vector<std::string>& keys,
                 const std::vector<ClockAt>& clocks = {});

// The generator formula: state := state * 134775813 + 1, then (state * n) div 2^32.
uint16_t NextDraw(uint32_t& state, uint16_t n);

// A draw the generator is to give next: Random(n) = value.
struct Draw {
  uint16_t n;
  uint16_t value;
};

// The first generator state (counting up from 1) whose next draws are exactly these.
uint32_t StateGiving(const std::vector<Draw>& draws);

// The values the generator gives from state for the draw bounds ns, in order.
std::vector<uint16_t> DrawsFrom(uint32_t state, const std::vector<uint16_t>& ns);

// A byte image of a host record with a name, level and some distinct values.
PlayerRecord SampleRecord(const std::string& name, int16_t level);

// Row y (1..25) of a screen taken with ScreenText.
std::string ScreenRowOf(const std::string& screen, int y);

// Number of times text occurs in haystack.
int CountOf(const std::string& haystack, const std::string& text);

class GameTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir() const { return scratch.path() + "/"; }

  ScratchDir scratch;
};
