/*
 * Checks the port layer whose calls go through the replaceable table portDriver. The no-driver
 * comes first: calls made to it must be refused, with kPortNoDriver left in the global PortResult.
 * The helpers built on the table, such as PortDataReady and PortModemBits, then run against four
 * fake entries that answer from the global fake. The last part runs TransportStartup and ends the
 * program under an exit trap, to see how ports still in PortTable get closed. PortResult,
 * portDriver and PortTable are shared by the tests, so a test sets what it relies on.
 */
#include "transport/port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/program.h"
#include "platform/pc/machine.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"
#include "transport/ansi_screen.h"
#include "transport/timers.h"
#include "transport/uart_driver.h"

namespace {

// --- The no-driver ----------------------------------------------------------------------

TEST(NoDriver, EveryOperationFailsWith8905AndChangesNothing) {
  SelectNoDriver();
  // The record and the variables below hold odd starting values, so a call that wrote to one of
  // them would show in the checks after the loop.
  ComPort record;
  record.options = 0x1077;
  record.lineStatus = 0x61;
  record.modemStatus = 0xB0;
  ComPort* port = &record;

  int32_t baud = 2400;
  uint8_t parity = 9, dataBits = 9, stopBits = 9, ch = 0x55;
  bool dtr = true, rts = false;
  uint16_t inFree = 1, outFree = 2, inUsed = 3, outUsed = 4;
  UartSnapshot snapshot;
  snapshot.mcr = 0x0B;

  // Each operation with the value it must answer (0 for none due).
  const std::vector<std::pair<const char*, std::function<int()>>> operations = {
      {"PortOpen",
       [&] {
         PortOpen(port, 0, 2400, 0, 8, 1, 100, 100, 0x77);
         return 0;
       }},
      {"PortOpenKeep",
       [&] {
         PortOpenKeep(port, 0, 2048, 2078);
         return 0;
       }},
      {"PortClose",
       [&] {
         // PortClose takes the pointer by reference and could set it to null. Refused, it has to
         // leave it alone, since the later rows still pass it on.
         PortClose(port);
         return 0;
       }},
      {"PortSetLine",
       [&] {
         PortSetLine(port, 9600, 0, 8, 1);
         return 0;
       }},
      {"PortGetLine",
       [&] {
         PortGetLine(port, baud, parity, dataBits, stopBits, true);
         return 0;
       }},
      {"PortSetModem",
       [&] {
         PortSetModem(port, true, true);
         return 0;
       }},
      {"PortGetModem",
       [&] {
         PortGetModem(port, dtr, rts);
         return 0;
       }},
      {"PortGetChar",
       [&] {
         PortGetChar(port, ch);
         return 0;
       }},
      {"PortPeekChar",
       [&] {
         PortPeekChar(port, ch, 1);
         return 0;
       }},
      {"PortPutChar",
       [&] {
         PortPutChar(port, 'A');
         return 0;
       }},
      {"PortStartTransmit",
       [&] {
         PortStartTransmit(port);
         return 0;
       }},
      {"PortCharReady", [&] { return int(PortCharReady(port)); }},
      {"PortTransmitReady", [&] { return int(PortTransmitReady(port)); }},
      {"PortSendBreak",
       [&] {
         PortSendBreak(port);
         return 0;
       }},
      {"PortActivate",
       [&] {
         PortActivate(port, true);
         return 0;
       }},
      {"PortDeactivate",
       [&] {
         PortDeactivate(port, true);
         return 0;
       }},
      {"PortSaveUart",
       [&] {
         PortSaveUart(port, snapshot);
         return 0;
       }},
      {"PortRestoreUart",
       [&] {
         PortRestoreUart(port, snapshot);
         return 0;
       }},
      {"PortLineStatus", [&] { return int(PortLineStatus(port)); }},
      {"PortModemStatus", [&] { return int(PortModemStatus(port)); }},
      {"PortSetHardwareFlow",
       [&] {
         PortSetHardwareFlow(port, true, 10, 5, 1);
         return 0;
       }},
      {"PortHardwareFlowState", [&] { return int(PortHardwareFlowState(port)); }},
      {"PortSetSoftwareFlow",
       [&] {
         PortSetSoftwareFlow(port, true, 10, 5, 1);
         return 0;
       }},
      {"PortSoftwareFlowState", [&] { return int(PortSoftwareFlowState(port)); }},
      {"PortSetXonXoff",
       [&] {
         PortSetXonXoff(port, true, 1, 2);
         return 0;
       }},
      {"PortBufferStatus",
       [&] {
         PortBufferStatus(port, inFree, outFree, inUsed, outUsed);
         return 0;
       }},
      {"PortFlush",
       [&] {
         PortFlush(port, true, true);
         return 0;
       }},
      {"PortSetAddress",
       [&] {
         PortSetAddress(0, 0x3F8, 4, 0x0C);
         return 0;
       }},
  };
  for (const auto& [name, call] : operations) {
    // Cleared before each call, since the row before leaves the very code expected here, which
    // would hide an operation that reports nothing.
    PortResult = 0;
    EXPECT_EQ(call(), 0) << name;
    EXPECT_EQ(PortResult, kPortNoDriver) << name;
  }

  EXPECT_EQ(port, &record);
  EXPECT_EQ(record.options, 0x1077);
  EXPECT_EQ(record.lineStatus, 0x61);
  EXPECT_EQ(record.modemStatus, 0xB0);
  EXPECT_EQ(baud, 2400);
  EXPECT_EQ(parity, 9);
  EXPECT_EQ(dataBits, 9);
  EXPECT_EQ(stopBits, 9);
  EXPECT_EQ(ch, 0x55);
  EXPECT_TRUE(dtr);
  EXPECT_FALSE(rts);
  EXPECT_EQ(inFree + outFree + inUsed + outUsed, 10);
  EXPECT_EQ(snapshot.mcr, 0x0B);
}

// With no driver even a nil close is refused; the pointer stays nil.
TEST(NoDriver, CloseOfNilIsRefusedHarmlessly) {
  SelectNoDriver();
  ComPort* port = nullptr;
  PortResult = 0;
  PortClose(port);
  EXPECT_EQ(port, nullptr);
  EXPECT_EQ(PortResult, kPortNoDriver);
}

uint32_t handlerCalls = 0, handlerUserData = 0;
uint16_t handlerCode = 0;
void CountingHandler(uint32_t userData, uint16_t code) {
  ++handlerCalls;
  handlerUserData = userData;
  handlerCode = code;
}

TEST(NoDriver, ReportErrorIsTheSharedErrorRoutine) {
  // The handler must see code, and PortResult must end up as result. They differ when a class is
  // stripped, because that happens after the handler has run.
  struct Row {
    const char* name;
    PortErrorHandler handler;
    bool stripClass;
    uint16_t code;
    uint16_t result;
    uint32_t calls;
  };
  // Stripping leaves the last four decimal digits: 12903 becomes 2903, while 8905 has no class in
  // front and stays 8905. With stripClass false, 18904 is stored whole.
  const std::vector<Row> rows = {
      {"no handler", nullptr, false, 12921, 12921, 0},
      {"default handler is not called", PortDefaultErrorHandler, false, 12922, 12922, 0},
      {"own handler sees the full code", CountingHandler, false, 18904, 18904, 1},
      {"class stripped after the handler", CountingHandler, true, 12903, 2903, 1},
      {"class stripped from a plain code", nullptr, true, 8905, 8905, 0},
  };
  SelectNoDriver();
  for (const Row& row : rows) {
    ComPort port;
    port.errorHandler = row.handler;
    port.userData = 77;
    port.stripClass = row.stripClass;
    handlerCalls = 0;
    handlerCode = 0;
    PortResult = 0;
    PortReportError(&port, row.code);
    EXPECT_EQ(PortResult, row.result) << row.name;
    EXPECT_EQ(handlerCalls, row.calls) << row.name;
    if (row.calls != 0) {
      EXPECT_EQ(handlerUserData, 77u) << row.name;
      EXPECT_EQ(handlerCode, row.code) << row.name;
    }
  }
  // Without a port there is no handler and no stripClass to consult, and the code is stored as
  // given.
  PortReportError(nullptr, 2900);
  EXPECT_EQ(PortResult, 2900);
}

// --- Operations built on the table ------------------------------------------------------

// A driver of the test's own: answers from these values and records what it was asked.
struct FakeLine {
  uint8_t lineStatus = 0;
  bool charReady = false;
  uint8_t modemStatus = 0;
  // Tells whether interrupts were off while the fake portModemStatus ran, which can't be seen from
  // outside once the call has returned.
  bool interruptsOffDuringStatus = false;
  std::vector<std::pair<bool, bool>> flushes;
};
// The lambdas put into portDriver capture nothing, so they reach the test's values through this
// one object.
FakeLine fake;

// Gives the helpers a driver with four working entries. The rest of the table is the no-driver, so
// a helper that called another operation would get kPortNoDriver.
class BuiltOnsTest : public ::testing::Test {
 protected:
  MachineRig rig;
  void SetUp() override {
    fake = FakeLine{};
    // This fills the whole table, so it has to come before the four entries are replaced; after
    // them it would wipe the fakes out.
    SelectNoDriver();
    portDriver.portLineStatus = [](ComPort*) { return fake.lineStatus; };
    portDriver.portCharReady = [](ComPort*) { return fake.charReady; };
    portDriver.portModemStatus = [](ComPort*) {
      fake.interruptsOffDuringStatus = !InterruptsEnabled();
      return fake.modemStatus;
    };
    portDriver.portFlush = [](ComPort*, bool input, bool output) {
      fake.flushes.emplace_back(input, output);
    };
  }
  void TearDown() override { SelectNoDriver(); }
  ComPort port;
};

TEST_F(BuiltOnsTest, HasOptionNeedsEveryBit) {
  // 0x0077 holds 0x0020 and 0x0010, so 0x0030 passes; 0x0028 also asks for 0x0008, which is clear,
  // and fails. A null port has no options.
  port.options = 0x0077;
  EXPECT_TRUE(PortHasOption(&port, 0x0020));
  EXPECT_TRUE(PortHasOption(&port, 0x0030));
  EXPECT_FALSE(PortHasOption(&port, 0x0028));
  EXPECT_FALSE(PortHasOption(&port, 0x1000));
  EXPECT_FALSE(PortHasOption(nullptr, 0x0001));
}

TEST_F(BuiltOnsTest, ClearOptionKeepsTheSecondControllerBit) {
  struct Row {
    uint16_t before, bits, after;
  };
  const std::vector<Row> rows = {
      {0x1077, 0x1020, 0x1057},  // 0x0020 goes, 0x1000 stays set
      {0x0077, 0x1000, 0x0077},  // and stays clear when it was clear
      {0xA077, 0x0070, 0xA007},
      {0x0077, 0x0000, 0x0077},
  };
  for (const Row& row : rows) {
    port.options = row.before;
    PortClearOption(&port, row.bits);
    EXPECT_EQ(port.options, row.after) << std::hex << row.before << " " << row.bits;
  }
}

TEST_F(BuiltOnsTest, DataReadyFromTheLineOrTheInputBuffer) {
  struct Row {
    uint8_t lineStatus;
    bool charReady;
    bool ready;
  };
  // A character waiting in the driver's buffer counts though the UART holds nothing.
  const std::vector<Row> rows = {
      {0x60, false, false}, {0x61, false, true}, {0x60, true, true}, {0x00, true, true}};
  for (const Row& row : rows) {
    fake.lineStatus = row.lineStatus;
    fake.charReady = row.charReady;
    // 0xFF is in no row, so the check below proves that PortDataReady stored the fresh line status
    // in the record, even when the answer came from the buffer.
    port.lineStatus = 0xFF;
    EXPECT_EQ(PortDataReady(&port), row.ready) << int(row.lineStatus) << row.charReady;
    EXPECT_EQ(port.lineStatus, row.lineStatus);
  }
}

TEST_F(BuiltOnsTest, FlushInputAndOutputChooseTheDirection) {
  PortFlushInput(&port);
  PortFlushOutput(&port);
  const std::vector<std::pair<bool, bool>> expected = {{true, false}, {false, true}};
  EXPECT_EQ(fake.flushes, expected);
}

TEST_F(BuiltOnsTest, ModemBitsReadWithInterruptsOffAndKeepOnlyTheMask) {
  ASSERT_TRUE(InterruptsEnabled());
  fake.modemStatus = 0xB3;
  port.modemStatus = 0;
  // The answer is the full status, 0xB3, while the record keeps 0xB3 & 0xF0 = 0xB0: the mask
  // limits what is stored, not what is returned.
  EXPECT_EQ(PortModemBits(&port, 0xF0), 0xB3);
  EXPECT_TRUE(fake.interruptsOffDuringStatus);
  EXPECT_TRUE(InterruptsEnabled());
  EXPECT_EQ(port.modemStatus, 0xB0);

  // Called with interrupts already off, it leaves them off.
  const bool previous = DisableInterrupts();
  PortModemBits(&port, 0xFF);
  EXPECT_FALSE(InterruptsEnabled());
  RestoreInterrupts(previous);
}

TEST_F(BuiltOnsTest, CarrierIsDcd) {
  // Bit 0x80 decides. 0x7F has the other seven bits set and still means no carrier.
  const std::vector<std::pair<uint8_t, bool>> rows = {{0xB0, true}, {0x80, true}, {0x7F, false}};
  for (const auto& [status, carrier] : rows) {
    fake.modemStatus = status;
    EXPECT_EQ(PortCarrier(&port), carrier) << int(status);
    EXPECT_EQ(port.modemStatus, status);  // keepMask 0xFF clears nothing
  }
}

// --- Start-up and the exit sweep --------------------------------------------------------

std::vector<std::string> closed;

// Plays a driver's close routine: notes the slot, empties it and clears the caller's pointer. The
// pointer goes last because the slot number is read through it.
void FakeClose(ComPort*& port) {
  closed.push_back("slot " + std::to_string(port->tableSlot));
  PortTable[port->tableSlot] = nullptr;
  port = nullptr;
}

// Clears just the pointer it was given and does not touch PortTable by name, so the sweep test can
// check that the slot ends up empty anyway.
void CloseLeavingTheSlot(ComPort*& port) {
  closed.push_back("left " + std::to_string(port->tableSlot));
  port = nullptr;
}

class TransportStartupTest : public ::testing::Test {
 protected:
  MachineRig rig;
  void SetUp() override {
    ProgramReset();  // also removes any exit trap, so the trap goes in after it
    InstallExitTrap();
    closed.clear();
  }
  void TearDown() override {
    // TransportStartup comes last because it empties PortTable and selects the no-driver, so no
    // pointer to a test's local ComPort remains there.
    ProgramReset();
    TransportStartup();
  }
  // Ends the program with code 0 and comes back through the exit trap, so the exit handlers have
  // run by the time this returns.
  void EndProgram() {
    EXPECT_EQ(ExitCodeOf([] { ProgramExit(0); }), 0)
        << "ProgramExit returned, or with another code";
  }
};

TEST_F(TransportStartupTest, LeavesTheNoDriverAnEmptyTableAndAFreshEmulator) {
  ComPort stale;
  PortTable[5] = &stale;
  PortTable[36] = &stale;
  SelectNoDriver();
  portDriver.portCharReady = [](ComPort*) { return true; };
  ansiScreen.state = AnsiState::Digits;
  ansiScreen.bold = true;
  UseVirtualClock(9 * 3600 * 1000);
  TimerSetTickSource([]() -> uint32_t { return 5; });

  TransportStartup();

  for (int slot = 1; slot <= kPortTableSlots; ++slot) EXPECT_EQ(PortTable[slot], nullptr) << slot;
  for (int entry = 1; entry <= kInterruptEntries; ++entry)
    EXPECT_FALSE(InterruptEntryInUse(uint8_t(entry))) << entry;
  PortResult = 0;
  EXPECT_FALSE(PortCharReady(&stale));
  EXPECT_EQ(PortResult, kPortNoDriver);
  EXPECT_EQ(ansiScreen.state, AnsiState::Text);
  EXPECT_FALSE(ansiScreen.bold);
  EXPECT_NE(ansiScreen.formFeedHook, nullptr);
  EXPECT_NE(ansiScreen.bellHook, nullptr);
  TickTimer timer;
  TimerStart(timer, 10);
  // The fake source answered 5. A start tick equal to the BIOS count shows that start-up put the
  // BIOS source back.
  EXPECT_EQ(uint32_t(timer.startTick), BiosTickCount());
  UseRealClock();
}

TEST_F(TransportStartupTest, ExitSweepClosesEveryPortStillOpenOnce) {
  TransportStartup();
  TransportStartup();  // a second start-up must not register a second sweep
  // The sweep visits the slots in rising order and closes a port through the record's own
  // closeRoutine. That works with the no-driver selected, whose PortClose would refuse.
  ComPort uartPort, fossilPort, stubborn;
  uartPort.tableSlot = 3;
  uartPort.closeRoutine = FakeClose;
  fossilPort.tableSlot = 20;
  fossilPort.closeRoutine = FakeClose;
  stubborn.tableSlot = 36;
  stubborn.closeRoutine = CloseLeavingTheSlot;
  PortTable[3] = &uartPort;
  PortTable[20] = &fossilPort;
  PortTable[36] = &stubborn;

  EndProgram();

  // One entry per port, although start-up ran twice. Slot 36 must be empty too, though its close
  // routine did not see to that.
  const std::vector<std::string> expected = {"slot 3", "slot 20", "left 36"};
  EXPECT_EQ(closed, expected);
  for (int slot = 1; slot <= kPortTableSlots; ++slot) EXPECT_EQ(PortTable[slot], nullptr) << slot;
}

// The door layer's handler, registered later, runs first; the sweep then finds nothing.
TEST_F(TransportStartupTest, ExitSweepRunsAfterLaterHandlers) {
  TransportStartup();
  static ComPort doorPort;
  doorPort = ComPort{};
  doorPort.tableSlot = 1;
  doorPort.closeRoutine = FakeClose;
  PortTable[1] = &doorPort;
  RegisterExitHandler([] {
    closed.push_back("door");
    ComPort* port = PortTable[1];
    // FakeClose empties PortTable[1] as well as this local pointer. The sweep then finds the slot
    // empty, and "slot 1" is noted once.
    if (port != nullptr) port->closeRoutine(port);
  });

  EndProgram();

  const std::vector<std::string> expected = {"door", "slot 1"};
  EXPECT_EQ(closed, expected);
}

}  // namespace
