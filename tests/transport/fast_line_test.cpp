#include <gtest/gtest.h>

#include <string>

#include "platform/host/wire.h"
#include "platform/pc/machine.h"
#include "tests/support/drivers_rig.h"
#include "tests/support/machine_rig.h"
#include "transport/port.h"
#include "transport/uart_driver.h"

// A line without pacing still brings bytes in no faster than the card's top speed (115200
// bits a second, 11520 characters of 8N1): a caller who sends a flood cannot keep the
// driver's interrupt routine reading for ever, so the program goes on between characters.

namespace {

TEST(FastLine, AFloodWithoutPacingComesInAtTheCardsTopSpeed) {
  for (UartVariant variant : {UartVariant::Uart16450, UartVariant::Uart16550A}) {
    SCOPED_TRACE(variant == UartVariant::Uart16550A ? "16550A" : "16450");
    DriversRigStart();
    SelectUartDriver();
    Wire* wire = DriversRigUart(0x3F8, 4, variant, 38400, /*nopace=*/true);
    ComPort* port = nullptr;
    PortOpenKeep(port, 0, 2048, 2078);
    ASSERT_NE(port, nullptr);
    WireMemoryFeed(wire, std::string(64 * 1024, 'x'));

    MachineRigRun(1);
    EXPECT_LE(port->inCount + port->overflowCount, 32) << "the burst came in at once";
    MachineRigRun(99);
    const int taken = port->inCount + port->overflowCount;
    EXPECT_GE(taken, 1100);  // 100 ms at 11520 characters a second: 1152
    EXPECT_LE(taken, 1200);
    PortClose(port);
    DriversRigStart();
  }
}

}  // namespace
