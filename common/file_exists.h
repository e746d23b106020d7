#pragma once
#include <string>

// Resolves a path the way DOS matches 8.3 names: each component that does not exist with
// its exact spelling is looked up in its directory without regard to case. Returns the
// path with the existing spelling, or the path unchanged (with its directory part
// resolved) when no such file exists.
std::string ResolveDosPath(const std::string& path);

// True when the file can be opened for reading; it is closed again at once.
bool FileExists(const std::string& path);
