/*
 * Formats the local time into a fixed buffer that stays empty if the conversion fails.
 */
#include "platform/host/calendar.h"

#include <ctime>

std::string CalendarStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = "";
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}
