#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "platform/host/clock.h"
#include "platform/host/wire.h"
#include "platform/pc/machine.h"
#include "tests/support/machine_rig.h"

namespace {

// On the real clock a program with nothing to do waits until a timer it tests can expire,
// and otherwise up to the idle limit: not at every tick.
TEST(IdleWait, NothingToDoWaitsForTheTestedTimerOrTheIdleLimit) {
  MachineRig rig;
  UseRealClock();
  BiosTickCount();

  int64_t start = ClockMonotonicMs();
  IdleWait();
  const int64_t unwatchedMs = ClockMonotonicMs() - start;
  EXPECT_GE(unwatchedMs, kIdleLimitMs - 10) << "no timer tested: one look at the limit";
  EXPECT_LT(unwatchedMs, kIdleLimitMs + 500);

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
  EXPECT_GE(ClockMonotonicMs() - start, kIdleLimitMs - 10) << "the watch ends at its tick";

  // A wait the program gives a longer time still lets the supervisor look on time.
  static int looks = 0;
  MachineSetSupervisor([] { ++looks; });
  start = ClockMonotonicMs();
  IdleWait(2000);
  EXPECT_LT(ClockMonotonicMs() - start, kSuperviseEveryMs + 100);
  EXPECT_EQ(looks, 1);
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

// A wait that a descriptor woke while the program had interrupts off (a status call in a
// critical section) could not let the supervisor look: the program's reads with interrupts
// off then never block, and its next wait at main level looks before it blocks, so what
// woke the wait (a signal, a lost line) is acted on at once, not a whole idle wait later.
TEST(IdleWait, AWaitWokenWithInterruptsOffOwesTheSupervisorALook) {
  MachineRig rig;
  UseRealClock();
  static int fds[2] = {-1, -1};
  ASSERT_EQ(pipe(fds), 0);
  MachineDevice stirring;
  stirring.idleFds = [](void*, IdleWatch* watches, int room) {
    if (room < 1) return 0;
    watches[0] = {fds[0], POLLIN};
    return 1;
  };
  stirring.ready = [](void*, const IdleWatch*, const short*, int) {
    char byte;
    [[maybe_unused]] ssize_t n = read(fds[0], &byte, 1);
  };
  stirring.release = [](void*) {
    close(fds[0]);
    close(fds[1]);
  };
  MachineAddDevice(stirring);
  static int looks = 0;
  looks = 0;
  MachineSetSupervisor([] { ++looks; });

  ASSERT_EQ(write(fds[1], "x", 1), 1);
  const bool previous = DisableInterrupts();
  int64_t start = ClockMonotonicMs();
  IdleWait();
  for (int i = 0; i < 200; ++i) Inp(0x3FF);  // reads that find nothing, interrupts off
  EXPECT_LT(ClockMonotonicMs() - start, 100);
  EXPECT_EQ(looks, 0) << "no look with interrupts off";
  RestoreInterrupts(previous);

  start = ClockMonotonicMs();
  IdleWait();
  EXPECT_LT(ClockMonotonicMs() - start, 100) << "the owed look comes first";
  EXPECT_EQ(looks, 1);
}
