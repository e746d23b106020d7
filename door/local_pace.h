#pragma once
#include <cstdint>

// A visit at the console is shown at the pace a caller's line would give it: what a caller
// would have been sent (the characters and the escape sequences of colours and cursor moves)
// takes its line time on the local screen too. The speed is the machine's setting
// KRAGRACE_LOCAL_BAUD: a line speed in baud at 10 bits a character, or 0 / off for no pacing;
// 38400 when it is not set. A remote visit is paced by its own line and never by this.

struct LocalPace {
  int64_t settingNsPerChar = 0;  // from the setting, read at start-up; 0 for no pacing
  int64_t nsPerChar = 0;         // while a local visit is paced; 0 otherwise
  int64_t dueNs = 0;             // when the line would have sent everything so far
};

extern LocalPace localPace;

// Reads KRAGRACE_LOCAL_BAUD. A value that is no speed is told to the sysop, and the visit is
// paced at 38400.
void LocalPaceReadSetting();
// The visit is local: it is paced from now on at the speed read.
void LocalPaceStart();
void LocalPaceReset();

// Waits while the local screen is ahead of the line by more than a moment.
void LocalPaceWait(int64_t count);

inline bool LocalPaced() {
  return localPace.nsPerChar != 0;
}

// Counts characters a caller would have been sent (a test of one field when not paced).
inline void LocalPaceChars(int64_t count) {
  if (localPace.nsPerChar != 0) LocalPaceWait(count);
}
