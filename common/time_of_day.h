#pragma once

// The local time of day as the PC clock gives it. Declared here because the shared
// random source reseeds from it; the platform's clock provides the definition.
struct TimeOfDay {
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
  int hundredths = 0;
};

TimeOfDay CurrentTimeOfDay();
