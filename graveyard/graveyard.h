#pragma once
#include <string>

// The graveyard: headstones, the one grave search and the ghost.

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
