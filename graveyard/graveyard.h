#pragma once
#include <array>
#include <cstdint>
#include <string>

// The graveyard: headstones, the one grave search and the ghost.

constexpr int kMaxHeadstones = 11;
constexpr std::size_t kHeadstoneLength = 80;
constexpr std::size_t kEpitaphLength = 37;
constexpr std::size_t kGhostSearchLength = 20;
constexpr const char* kGhostWords = "I am a ghost.";
constexpr uint32_t kMarkerWaitMs = 50;
constexpr int kMarkerStaleWaits = 9;  // after 450 ms a marker counts as left behind
constexpr uint32_t kGhostShowMs = 6000;
constexpr uint32_t kSearchDotMs = 150;

// grave.dat's lines while a headstone is added: entry i holds line i+1 of the file.
extern std::array<std::string, kMaxHeadstones> headstoneLines;
// Lines counted in grave.dat by the last listing or loading (longer files included).
extern int16_t headstoneCount;

void RunGraveyard();
void ShowHeadstones(bool loadMode);
void WriteHeadstone(bool fileExisted);
void ForceFieldMessage();
void SearchGraves();
bool AskCharity();
void GhostStats();
void AcquireFileLock(const std::string& path);
void ReleaseFileLock(const std::string& path);
std::string UpperCaseCopy(const std::string& text);

// The companion file whose byte-range lock guards grave.dat's read-modify-write between
// nodes; it holds no data.
std::string GraveLockPath();

// Waits, without output, for one of the upper-case keys in choices and returns it.
uint8_t ReadGraveyardKey(const std::string& choices);

void GraveyardReset();
