#include "platform/pc/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/pc/bios.h"
#include "platform/host/clock.h"
#include "platform/host/console.h"
#include "platform/pc/pic8259.h"
#include "platform/pc/timer_chip.h"
#include "platform/host/wire.h"

namespace {

constexpr uint32_t kMemorySize = 0x100000;
constexpr uint32_t kRomStart = 0xF0000;
constexpr uint32_t kTickCountAddress = 0x46C;  // 0040:006C
constexpr int kMaxNesting = 16;
// Reads without a change before the machine idles, and the longest such idle.
constexpr int kQuietReadsBeforeIdle = 64;
constexpr int64_t kQuietIdleMaxUs = 55000;
// The console is looked at no more often than this while the machine runs.
constexpr int64_t kConsoleEveryUs = 2000;
constexpr int64_t kForceRenderUs = 10000;
constexpr int64_t kSuperviseEveryUs = int64_t(kSuperviseEveryMs) * 1000;
// Under the virtual clock nothing blocks; a device waiting for its descriptor to take
// output lets this much virtual time pass a look, and gives the far side as much real time.
constexpr int64_t kVirtualOutputWaitUs = 1000;
constexpr int kMaxWatches = 64;

struct MachineState {
  bool interruptFlag = true;
  int nesting = 0;
  InterruptHandler vectors[256] = {};
  SoftwareService services[256] = {};
  std::vector<MachineDevice> devices;
  IdleHook idleHook = nullptr;
  uint64_t activity = 0;
  uint64_t activitySeen = 0;
  int quietReads = 0;
  bool advancing = false;
  int64_t lastConsoleUs = -kConsoleEveryUs;
  int64_t pumpNowUs = 0;  // the time the devices were last advanced to
  Supervisor supervisor = nullptr;
  bool supervising = false;
};

MachineState machine;
uint8_t memory[kMemorySize];

// Signals only raise flags; the main loop acts on them in MachinePump and the supervisor.
volatile sig_atomic_t terminateRequested = 0;  // stays set: the visit is being ended
volatile sig_atomic_t hangUpRequested = 0;
bool hangUpSeen = false;  // a SIGHUP that was the caller's, not the console's
int wakePipe[2] = {-1, -1};

void WakeIdleWait() {
  if (wakePipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(wakePipe[1], &byte, 1);
  }
}

void OnTerminate(int) {
  terminateRequested = 1;
  WakeIdleWait();
}

void OnHangUp(int) {
  hangUpRequested = 1;
  WakeIdleWait();
}

void DrainWakePipe() {
  char buffer[64];
  while (wakePipe[0] >= 0 && read(wakePipe[0], buffer, sizeof buffer) > 0) {
  }
}

uint32_t Linear(uint16_t segment, uint16_t offset) {
  return ((uint32_t(segment) << 4) + offset) & (kMemorySize - 1);
}

MachineDevice* DeviceAt(uint16_t port) {
  for (MachineDevice& d : machine.devices)
    if (d.portCount > 0 && port >= d.firstPort && port - d.firstPort < d.portCount) return &d;
  return nullptr;
}

void AdvanceDevices() {
  if (machine.advancing) return;
  machine.advancing = true;
  const int64_t now = MachineNowUs();
  machine.pumpNowUs = now;
  TimerChipAdvance();
  for (MachineDevice& d : machine.devices)
    if (d.advance) d.advance(d.context, now);
  machine.advancing = false;
}

// Hands every deliverable interrupt to the CPU: the handler runs with the flag clear,
// and the flag comes back when it returns (IRET).
void DeliverInterrupts() {
  if (machine.nesting >= kMaxNesting) return;
  while (machine.interruptFlag && PicHasRequest()) {
    const int vector = PicAcknowledge();
    if (vector < 0) break;
    machine.interruptFlag = false;
    ++machine.nesting;
    InterruptHandler handler = machine.vectors[vector];
    if (handler)
      handler();
    else
      PicDefaultEndOfInterrupt(uint8_t(vector));
    --machine.nesting;
    machine.interruptFlag = true;
  }
}

void HandleSignals() {
  if (!hangUpRequested) return;
  hangUpRequested = 0;
  // The sysop's terminal sends SIGHUP when it hangs up; that one takes only the console.
  if (ConsoleJustWentAway()) return;
  hangUpSeen = true;
  WireHangUpAll();
}

// The smallest wait any device asks for, capped at maxUs.
int64_t NextEventUs(int64_t maxUs) {
  const int64_t now = MachineNowUs();
  int64_t wait = maxUs;
  for (MachineDevice& d : machine.devices) {
    if (!d.nextEventUs) continue;
    const int64_t next = d.nextEventUs(d.context, now);
    if (next >= 0 && next < wait) wait = next;
  }
  return wait < 0 ? 0 : wait;
}

// The devices' descriptors for the idle wait; with wantsOutput, whether any of them waits
// for room to write.
int DeviceWatches(pollfd* fds, int room, bool& wantsOutput) {
  int count = 0;
  wantsOutput = false;
  for (MachineDevice& d : machine.devices) {
    if (!d.idleFds || count >= room) continue;
    IdleWatch watches[4];
    const int n = d.idleFds(d.context, watches, room - count < 4 ? room - count : 4);
    for (int i = 0; i < n; ++i) {
      fds[count++] = {watches[i].fd, watches[i].events, 0};
      wantsOutput = wantsOutput || (watches[i].events & POLLOUT) != 0;
    }
  }
  return count;
}

// Blocks in poll() on the console, the devices' descriptors and the signal pipe, for at
// most waitUs. A console that hung up is dropped here (its descriptor would wake every
// poll from now on).
void BlockUntil(int64_t waitUs) {
  pollfd fds[kMaxWatches];
  int count = 0;
  if (wakePipe[0] >= 0) fds[count++] = {wakePipe[0], POLLIN, 0};
  const int consoleFd = ConsoleInputFd();
  const int consoleAt = consoleFd >= 0 ? count : -1;
  if (consoleFd >= 0) fds[count++] = {consoleFd, POLLIN, 0};
  const int consoleOutFd = ConsolePendingOutputFd();
  if (consoleOutFd >= 0) fds[count++] = {consoleOutFd, POLLOUT, 0};
  bool wantsOutput = false;
  count += DeviceWatches(fds + count, kMaxWatches - count, wantsOutput);
  timespec timeout{time_t(waitUs / 1000000), long((waitUs % 1000000) * 1000)};
  if (ppoll(fds, nfds_t(count), &timeout, nullptr) > 0) {
    WireNoteReady(fds, count);
    if (consoleAt >= 0) ConsoleNotePoll(fds[consoleAt].revents);
    if (wakePipe[0] >= 0 && fds[0].revents != 0) DrainWakePipe();
  }
}

// Under the virtual clock: a device waiting to write waits for its descriptor a real
// moment (a test's far side reads it meanwhile), and only that moment of virtual time passes.
int64_t VirtualWait(int64_t waitUs) {
  pollfd fds[kMaxWatches];
  bool wantsOutput = false;
  const int count = DeviceWatches(fds, kMaxWatches, wantsOutput);
  if (!wantsOutput || waitUs <= kVirtualOutputWaitUs) return waitUs;
  timespec timeout{0, long(kVirtualOutputWaitUs * 1000)};
  if (ppoll(fds, nfds_t(count), &timeout, nullptr) > 0) WireNoteReady(fds, count);
  return kVirtualOutputWaitUs;
}

// Waits for the next device event or waitUs, whichever is first; under the virtual clock
// the time simply passes. The supervisor looks after every wait.
void WaitForDevices(int64_t maxUs, bool callHook) {
  ClockNewReading();
  int64_t waitUs = NextEventUs(maxUs);
  if (machine.supervisor != nullptr && waitUs > kSuperviseEveryUs) waitUs = kSuperviseEveryUs;
  if (ClockIsVirtual()) {
    waitUs = VirtualWait(waitUs);
    AdvanceVirtualClock((waitUs + 999) / 1000 > 0 ? (waitUs + 999) / 1000 : 1);
    if (callHook && machine.idleHook) machine.idleHook();
  } else {
    // The sysop sees the screen as it stands before any real wait; waits for the next
    // character on a fast line keep to the renderer's own rate.
    ConsoleRender(waitUs >= kForceRenderUs);
    BlockUntil(waitUs);
    ClockNewReading();
  }
  MachinePump();
  MachineSupervise();
}

}  // namespace

// --- Interrupt flag -----------------------------------------------------------------------

bool DisableInterrupts() {
  const bool previous = machine.interruptFlag;
  machine.interruptFlag = false;
  return previous;
}

void RestoreInterrupts(bool previous) {
  machine.interruptFlag = previous;
  if (previous) MachinePump();
}

bool InterruptsEnabled() {
  return machine.interruptFlag;
}

// --- Vectors ------------------------------------------------------------------------------

InterruptHandler GetInterruptVector(uint8_t vector) {
  return machine.vectors[vector];
}

void SetInterruptVector(uint8_t vector, InterruptHandler handler) {
  machine.vectors[vector] = handler;
}

// --- Port I/O -----------------------------------------------------------------------------

uint8_t Inp(uint16_t port) {
  AdvanceDevices();
  DeliverInterrupts();
  uint8_t value = 0xFF;
  if ((port & 0xFFFE) == 0x20 || (port & 0xFFFE) == 0xA0) {
    value = PicRead(port);
  } else if (MachineDevice* d = DeviceAt(port)) {
    if (d->read) value = d->read(d->context, uint16_t(port - d->firstPort));
  }
  MachineQuietRead();
  DeliverInterrupts();
  return value;
}

void Outp(uint16_t port, uint8_t value) {
  AdvanceDevices();
  DeliverInterrupts();
  machine.quietReads = 0;
  if ((port & 0xFFFE) == 0x20 || (port & 0xFFFE) == 0xA0) {
    PicWrite(port, value);
  } else if (MachineDevice* d = DeviceAt(port)) {
    if (d->write) d->write(d->context, uint16_t(port - d->firstPort), value);
  }
  DeliverInterrupts();
}

// --- Software interrupts and memory -------------------------------------------------------

void Intr(uint8_t number, Registers& regs) {
  if (SoftwareService service = machine.services[number]; service && service(regs)) return;
  BiosService(number, regs);
}

uint8_t PeekByte(uint16_t segment, uint16_t offset) {
  const uint32_t at = Linear(segment, offset);
  if (at >= kRomStart) return BiosPeekRom(0xF000, uint16_t(at - kRomStart));
  if (at >= kTickCountAddress && at < kTickCountAddress + 4)
    BiosTickCount();  // the timer brings the count in memory up to the time it is read
  return memory[at];
}

void PokeByte(uint16_t segment, uint16_t offset, uint8_t value) {
  const uint32_t at = Linear(segment, offset);
  if (at < kRomStart) memory[at] = value;
}

// --- Time ---------------------------------------------------------------------------------

int64_t MachineNowUs() {
  return ClockMonotonicUs();
}

void MachineNoteActivity() {
  ++machine.activity;
}

void MachineWaitForEvent(int64_t maxUs) {
  WaitForDevices(maxUs, false);
}

void MachineQuietRead() {
  if (machine.activity != machine.activitySeen) {
    machine.activitySeen = machine.activity;
    machine.quietReads = 0;
    return;
  }
  if (++machine.quietReads < kQuietReadsBeforeIdle) return;
  machine.quietReads = 0;
  // Inside an interrupt handler the flag is clear, so the wait lets only time pass.
  if (machine.advancing) return;
  WaitForDevices(kQuietIdleMaxUs, false);
}

void MachinePump() {
  HandleSignals();
  AdvanceDevices();
  const int64_t now = machine.pumpNowUs;
  if (now - machine.lastConsoleUs >= kConsoleEveryUs || now < machine.lastConsoleUs) {
    machine.lastConsoleUs = now;
    ConsolePollInput();
    ConsoleRender(false);
  }
  DeliverInterrupts();
}

void IdleWait(int maxMs) {
  if (maxMs < 0) maxMs = 0;
  WaitForDevices(int64_t(maxMs) * 1000, true);
}

void SetIdleHook(IdleHook hook) {
  machine.idleHook = hook;
}

void MachineSetSupervisor(Supervisor supervisor) {
  machine.supervisor = supervisor;
}

void MachineSupervise() {
  if (machine.supervisor == nullptr || machine.supervising || machine.nesting > 0 ||
      !machine.interruptFlag || machine.advancing)
    return;
  // Cleared however the supervisor leaves (a test's exit trap unwinds through here).
  struct Running {
    Running() { machine.supervising = true; }
    ~Running() { machine.supervising = false; }
  } running;
  machine.supervisor();  // may end the program
}

// --- Devices ------------------------------------------------------------------------------

void MachineAddDevice(const MachineDevice& device) {
  machine.devices.push_back(device);
}

void MachineSetService(uint8_t number, SoftwareService service) {
  machine.services[number] = service;
}

void MachineSetIrq(uint8_t irq, bool level) {
  PicSetLine(irq, level);
}

void MachineInstallSignals() {
  if (wakePipe[0] < 0 && pipe(wakePipe) == 0) {
    for (int fd : wakePipe) {
      fcntl(fd, F_SETFL, O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction term {};
  term.sa_handler = OnTerminate;
  sigaction(SIGTERM, &term, nullptr);
  struct sigaction hup {};
  hup.sa_handler = OnHangUp;
  sigaction(SIGHUP, &hup, nullptr);
}

bool MachineTerminateRequested() {
  return terminateRequested != 0;
}

bool MachineHangUpSeen() {
  return hangUpSeen;
}

int MachineSignalFd() {
  return wakePipe[0];
}

void MachineReset() {
  for (MachineDevice& d : machine.devices)
    if (d.release) d.release(d.context);
  const IdleHook hook = machine.idleHook;
  machine = MachineState{};
  machine.idleHook = hook;
  std::memset(memory, 0, sizeof memory);
  PicReset();
  TimerChipResync();
  terminateRequested = 0;
  hangUpRequested = 0;
  hangUpSeen = false;
}
