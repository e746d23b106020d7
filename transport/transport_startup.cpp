#include "platform/host/clock.h"
#include "platform/host/program.h"
#include "platform/pc/machine.h"
#include "transport/ansi_screen.h"
#include "transport/fossil_driver.h"
#include "transport/port.h"
#include "transport/timers.h"
#include "transport/uart_driver.h"

namespace {

// Closes every port still in the table at program end, so that interrupt vectors and UART
// settings are put back however the program ends. The door layer's handler runs first and
// normally leaves nothing to do here.
void ExitSweep() {
  for (int slot = 1; slot <= kPortTableSlots; ++slot) {
    ComPort* port = PortTable[slot];
    if (port == nullptr) continue;
    if (port->closeRoutine != nullptr) port->closeRoutine(port);
    // The close frees the record; never leave a pointer to it behind.
    PortTable[slot] = nullptr;
  }
}

}  // namespace

void TransportStartup() {
  AnsiInit();
  // Each selection overwrites the table; the no-driver, written last, stays in force.
  SelectUartDriver();
  SelectFossilDriver();
  SelectNoDriver();
  UartResetEntries();
  for (ComPort*& slot : PortTable) slot = nullptr;
  // Registered once however often the transport starts (tests start it many times).
  RemoveExitHandler(ExitSweep);
  RegisterExitHandler(ExitSweep);
  TimerSetTickSource(BiosTickCount);
}
