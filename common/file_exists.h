#pragma once
#include <string>

// True when the file can be opened for reading; it is closed again at once.
bool FileExists(const std::string& path);
