#pragma once
#include <cstdint>
#include <string>

// kragrace.cfg, read once at start.
struct ModuleConfig {
  uint8_t laneCount = 8;
  uint8_t napLimit = 1;
  bool horseSalesEnabled = true;
};

constexpr char kModuleConfigName[] = "kragrace.cfg";

// Everything kragrace.cfg holds: the configuration and the number on its third line,
// which is read and has no effect.
struct ConfigFileValues {
  ModuleConfig config;
  int32_t unusedNumber = 0;
};

extern ModuleConfig moduleConfig;
extern bool configMissing;

// Reads the configuration file at path as the module reads it. Returns 0, or the DOS error
// number of the first failure (the open, a read, a word that is not a decimal number, the
// close); values are then only partly filled.
int ReadConfigFile(const std::string& path, ConfigFileValues& values);

void ReadModuleConfig();
void ModuleConfigReset();
