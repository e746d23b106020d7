#include <gtest/gtest.h>

#include "platform/host/clock.h"
#include "platform/host/wire.h"
#include "platform/pc/machine.h"
#include "tests/support/machine_rig.h"

namespace {

// On the real clock a program with nothing to do waits until a timer it tests can expire,
// and otherwise until the supervisor's next look: not at every tick.
TEST(IdleWait, NothingToDoWaitsForTheTestedTimerOrTheSupervisor) {
  MachineRig rig;
  UseRealClock();
  BiosTickCount();

  int64_t start = ClockMonotonicMs();
  IdleWait();
  const int64_t unwatchedMs = ClockMonotonicMs() - start;
  EXPECT_GE(unwatchedMs, kSuperviseEveryMs - 10) << "no timer tested: one look a quarter second";
  EXPECT_LT(unwatchedMs, 1000);

  const uint32_t count = BiosTickCount();
  MachineWatchTick(count + 2);
  start = ClockMonotonicMs();
  IdleWait();
  const int64_t watchedMs = ClockMonotonicMs() - start;
  EXPECT_LT(watchedMs, kSuperviseEveryMs - 50) << "a timer two ticks (110 ms) ahead";
  EXPECT_GE(BiosTickCount(), count + 1);

  while (BiosTickCount() < count + 2) IdleWait();
  start = ClockMonotonicMs();
  IdleWait();
  EXPECT_GE(ClockMonotonicMs() - start, kSuperviseEveryMs - 10) << "the watch ends at its tick";
}

}  // namespace

// A program polling a status that shows nothing new idles the machine after a run of such
// polls (on the virtual clock: time passes at each idle wait); a poll that finds something,
// or a write between polls, keeps it running.
TEST(IdleWait, PollsThatFindNothingNewLetTheMachineIdle) {
  struct Case {
    const char* name;
    bool input;      // the caller's byte has reached the port's input
    void (*poll)();  // one turn of the program's loop
    bool idles;
  };
  const Case cases[] = {
      {"UART line status, nothing received", false, [] { Inp(0x3F8 + 5); }, true},
      {"UART scratch written between status reads", false,
       [] {
         Outp(0x3F8 + 7, 0x55);
         Inp(0x3F8 + 5);
       },
       false},
      {"FOSSIL status, nothing received", false,
       [] {
         Registers r;
         r.setAh(0x03);
         Intr(0x14, r);
       },
       true},
      {"FOSSIL status, a character waiting", true,
       [] {
         Registers r;
         r.setAh(0x03);
         Intr(0x14, r);
       },
       false},
      {"FOSSIL peek, nothing received", false,
       [] {
         Registers r;
         r.setAh(0x0C);
         Intr(0x14, r);
       },
       true},
  };
  for (const Case& c : cases) {
    MachineRig rig;
    Wire* uartWire = WireOpenMemory();
    UartConfig uart;
    UartAttach(uart, uartWire);
    Wire* fossilWire = WireOpenMemory();
    FossilAttach(FossilConfig{}, fossilWire);  // its own line on COM1, beside the UART's
    Registers init;
    init.setAh(0x04);
    Intr(0x14, init);
    if (c.input) {
      WireMemoryFeed(fossilWire, "k");
      MachineRigRun(10);
    }
    const int64_t start = ClockMonotonicMs();
    for (int i = 0; i < 640; ++i) c.poll();
    const int64_t passedMs = ClockMonotonicMs() - start;
    if (c.idles)
      EXPECT_GE(passedMs, 400) << c.name;  // a wait of 55 ms after every 64 polls
    else
      EXPECT_EQ(passedMs, 0) << c.name;
  }
}
