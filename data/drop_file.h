#pragma once
#include <cstdint>

#include "door/drop_info.h"

// The host's drop file INFO.<node>: read into dropInfo at start, written back at the end.

void ReadDropFile();
void WriteDropFile(const DropInfo& info, int16_t minutesLeft);
void SelectTextMode();
void DropInfoReset();
