#pragma once
#include <cstdint>

#include "transport/port.h"

// The FOSSIL driver: ports served by a resident driver through interrupt 14h.

// Writes the FOSSIL operations into the port table.
void SelectFossilDriver();
