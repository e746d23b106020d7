#pragma once
#include <string>

// The module's last screen as plain text, for the sysop's terminal once the module has given
// it back: its rows down to the last one that shows anything, trailing blanks removed, CP437
// as UTF-8, each line ended with CR LF. Empty when the module never showed anything.
std::string ConsoleLastScreenText();
