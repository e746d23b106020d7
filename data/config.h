#pragma once
#include <cstdint>

// kragrace.cfg, read once at start.
struct ModuleConfig {
  uint8_t laneCount = 8;
  uint8_t napLimit = 1;
  bool horseSalesEnabled = true;
};

extern ModuleConfig moduleConfig;
extern bool configMissing;

void ReadModuleConfig();
void ModuleConfigReset();
