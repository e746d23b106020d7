#pragma once
#include <string>

// The date and the time of day as the system's clock has them now (DOS's get date and get
// time), whatever clock the machine's timers run on.

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string CalendarStamp();
