#include "platform/pc/machine.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/host/clock.h"
#include "platform/host/console.h"
#include "platform/host/program.h"
#include "platform/host/signals.h"
#include "platform/host/wire.h"

namespace {

constexpr uint32_t kRomStart = 0xF0000;
constexpr uint16_t kBiosDataSegment = 0x40;
constexpr uint16_t kTickCountOffset = 0x6C;
constexpr uint32_t kTickCountAddress = 0x46C;  // 0040:006C
constexpr int kMaxNesting = 16;
// Reads without a change before the machine idles.
constexpr int kQuietReadsBeforeIdle = 64;
// Under the virtual clock an idle wait with nothing to do lets at most this much time pass:
// a test's scripted caller answers at each idle wait, at the pace of the BIOS tick.
constexpr int64_t kVirtualIdleUs = 55000;
// A BIOS tick in microseconds, rounded up.
constexpr int64_t kTickUs = (kMsPerDay * 1000 + kTicksPerDay - 1) / kTicksPerDay;
// A program that asks for a key this many times in a row without a key and without
// drawing anything is waiting for the sysop or the caller; the machine then idle-waits.
constexpr int kIdleKeyPolls = 200;
// The console is looked at no more often than this while the machine runs.
constexpr int64_t kConsoleEveryUs = 2000;
constexpr int64_t kForceRenderUs = 10000;
constexpr int64_t kSuperviseEveryUs = int64_t(kSuperviseEveryMs) * 1000;
constexpr int64_t kIdleLimitUs = int64_t(kIdleLimitMs) * 1000;
// Under the virtual clock nothing blocks; a device waiting for its descriptor to take
// output lets this much virtual time pass a look, and gives the far side as much real time.
constexpr int64_t kVirtualOutputWaitUs = 1000;
constexpr int kMaxWatches = 64;

// The board the program runs on.
Machine* current = nullptr;

uint32_t Linear(uint16_t segment, uint16_t offset) {
  return ((uint32_t(segment) << 4) + offset) & (kMemorySize - 1);
}

// --- The built-in devices ---------------------------------------------------------------------

// One PIC of the pair on the bus at its two ports.
template <Pic8259 PicPair::*kChip>
void AddPic(Machine& m, uint16_t firstPort) {
  MachineDevice pic;
  pic.context = &m;
  pic.firstPort = firstPort;
  pic.portCount = 2;
  pic.read = [](void* context, uint16_t offset) {
    return PicRead(static_cast<Machine*>(context)->pics.*kChip, offset);
  };
  pic.write = [](void* context, uint16_t offset, uint8_t value) {
    PicPair& pics = static_cast<Machine*>(context)->pics;
    PicWrite(pics, pics.*kChip, offset, value);
  };
  m.devices.push_back(pic);
}

// The signal pipe: readable when a signal arrived, drained once the wait woke.
int SignalPipeFds(void*, IdleWatch* watches, int room) {
  if (SignalPipeFd() < 0 || room < 1) return 0;
  watches[0] = {SignalPipeFd(), POLLIN};
  return 1;
}
void DrainSignalPipe(void*, const IdleWatch*, const short* revents, int count) {
  if (count >= 1 && revents[0] != 0) SignalsDrainPipe();
}

// The console: its keys go into the keyboard buffer, video memory is drawn on it.
void ConsoleLook(void* context, int64_t nowUs) {
  Machine& m = *static_cast<Machine*>(context);
  if (nowUs - m.lastLookUs < kConsoleEveryUs && nowUs >= m.lastLookUs) return;
  m.lastLookUs = nowUs;
  std::string keys;
  ConsolePollInput(keys);
  for (char key : keys) KeyboardPush(m.keyboard, uint8_t(key));
  ConsoleRender(false);
}
int ConsoleFds(void*, IdleWatch* watches, int room) {
  int count = 0;
  const int in = ConsoleInputFd();
  if (in >= 0 && count < room) watches[count++] = {in, POLLIN};
  const int out = ConsolePendingOutputFd();
  if (out >= 0 && count < room) watches[count++] = {out, POLLOUT};
  return count;
}
void ConsoleReady(void*, const IdleWatch* watches, const short* revents, int count) {
  for (int i = 0; i < count; ++i)
    if (watches[i].events & POLLIN) ConsoleNotePoll(revents[i]);
}
void ConsoleBeforeWait(void*, int64_t waitUs) {
  // The sysop sees the screen as it stands before any real wait; waits for the next
  // character on a fast line keep to the renderer's own rate.
  ConsoleRender(waitUs >= kForceRenderUs);
}

// --- The host side's hooks into the board the program runs on ----------------------------------

void CopyScreenForConsole(ConsoleScreen& screen) {
  if (current != nullptr) MachineCopyScreen(*current, screen);
}

// A line of the host side's own on the local screen, starting on a fresh line.
void WriteLocalLine(const std::string& text) {
  if (current == nullptr) return;
  VideoState& video = current->video;
  if (VideoWhereX(video) != 1) {
    VideoWriteChar(video, '\r');
    VideoWriteChar(video, '\n');
  }
  for (char c : text) VideoWriteChar(video, uint8_t(c));
  VideoWriteChar(video, '\r');
  VideoWriteChar(video, '\n');
}

// The host side knows nothing of the board: what it shows and writes goes through these
// hooks, which work on the board the program runs on.
void ConnectHostSide() {
  ConsoleSetScreenSource(CopyScreenForConsole);
  ProgramSetLocalLineWriter(WriteLocalLine);
}

// A tone starts; the terminal's bell is the speaker's audible part.
void SoundTone(Machine& m, uint16_t hz) {
  if (SpeakerStart(m.speaker, hz) && !ConsoleIsHeadless() &&
      SpeakerBellDue(m.speaker, ClockMonotonicMs()))
    ConsoleBell();
}

void Beep(void* context, uint16_t hz) {
  Machine& m = *static_cast<Machine*>(context);
  SoundTone(m, hz);
  SpeakerStart(m.speaker, 0);
}

void AddBuiltInDevices(Machine& m) {
  AddPic<&PicPair::master>(m, 0x20);
  AddPic<&PicPair::slave>(m, 0xA0);
  MachineDevice signalPipe;
  signalPipe.idleFds = SignalPipeFds;
  signalPipe.ready = DrainSignalPipe;
  m.devices.push_back(signalPipe);
  MachineDevice console;
  console.context = &m;
  console.look = ConsoleLook;
  console.idleFds = ConsoleFds;
  console.ready = ConsoleReady;
  console.beforeWait = ConsoleBeforeWait;
  m.devices.push_back(console);
}

// --- The bus ----------------------------------------------------------------------------------

MachineDevice* DeviceAt(Machine& m, uint16_t port) {
  for (MachineDevice& d : m.devices)
    if (d.portCount > 0 && port >= d.firstPort && port - d.firstPort < d.portCount) return &d;
  return nullptr;
}

void StoreTickCount(Machine& m) {
  const uint32_t count = m.timer.count;
  for (int i = 0; i < 4; ++i)
    m.memory[uint32_t(kBiosDataSegment) * 16 + kTickCountOffset + i] = uint8_t(count >> (8 * i));
}

// The timer's interrupt of the time passed: the tick count in memory follows the PC's clock.
void AdvanceTimer(Machine& m, int64_t nowUs) {
  if (m.clockEpoch != ClockEpoch()) {
    m.clockEpoch = ClockEpoch();
    TimerChipResync(m.timer);
  }
  if (TimerChipDue(m.timer, nowUs) && TimerChipSet(m.timer, nowUs, ClockMsOfDay()))
    StoreTickCount(m);
}

// False when the devices stood as they were (nothing to look at anew either).
bool AdvanceDevices(Machine& m) {
  if (m.advancing) return false;
  const int64_t now = MachineNowUs();
  // A real clock reading serves several looks in a row: while it has not moved and the
  // program gave the devices nothing since (no port write, no service call), they stand as
  // they were left.
  if (m.devicesCurrent && now == m.pumpNowUs && !ClockIsVirtual()) return false;
  m.advancing = true;
  m.devicesCurrent = true;
  m.pumpNowUs = now;
  AdvanceTimer(m, now);
  for (MachineDevice& d : m.devices)
    if (d.advance) d.advance(d.context, now);
  m.advancing = false;
  return true;
}

// The supervisor may look now: one is set, the program is at main level (interrupts on,
// no interrupt handler running, no device advancing) and not in the supervisor already.
bool MayLook(const Machine& m) {
  return m.supervisor != nullptr && !m.supervising && m.nesting == 0 && m.interruptFlag &&
         !m.advancing;
}

// Hands every deliverable interrupt to the CPU: the handler runs with the flag clear,
// and the flag comes back when it returns (IRET).
void DeliverInterrupts(Machine& m) {
  if (m.nesting >= kMaxNesting) return;
  while (m.interruptFlag && PicHasRequest(m.pics)) {
    const int vector = PicAcknowledge(m.pics);
    if (vector < 0) break;
    m.interruptFlag = false;
    ++m.nesting;
    InterruptHandler handler = m.vectors[vector];
    if (handler)
      handler();
    else
      PicDefaultEndOfInterrupt(m.pics, uint8_t(vector));
    --m.nesting;
    m.interruptFlag = true;
  }
}

void HandleSignals(Machine& m) {
  if (!SignalTakeHangUp()) return;
  // The sysop's terminal sends SIGHUP when it hangs up; that one takes only the console.
  if (ConsoleJustWentAway()) return;
  m.hangUpSeen = true;
  WireHangUpAll();
  m.devicesCurrent = false;
}

// The smallest wait any device asks for, capped at maxUs.
int64_t NextEventUs(Machine& m, int64_t maxUs) {
  const int64_t now = MachineNowUs();
  int64_t wait = maxUs;
  for (MachineDevice& d : m.devices) {
    if (!d.nextEventUs) continue;
    const int64_t next = d.nextEventUs(d.context, now);
    if (next >= 0 && next < wait) wait = next;
  }
  return wait < 0 ? 0 : wait;
}

// The descriptors of the devices for the idle wait, and which device gave each.
// The devices' descriptors for the idle wait, which device gave each, and the poll set: a
// descriptor two devices watch (a port's UART and its FOSSIL driver share a wire) is polled
// once.
struct Watches {
  IdleWatch watches[kMaxWatches];
  int owner[kMaxWatches];
  int at[kMaxWatches];  // the watch's entry in fds
  int count = 0;
  pollfd fds[kMaxWatches];
  int polled = 0;
  bool wantsOutput = false;  // a device waits for room to write
};

void CollectWatches(Machine& m, Watches& w) {
  w.count = w.polled = 0;
  w.wantsOutput = false;
  for (int i = 0; i < int(m.devices.size()) && w.count < kMaxWatches; ++i) {
    MachineDevice& d = m.devices[std::size_t(i)];
    if (!d.idleFds) continue;
    const int n = d.idleFds(d.context, w.watches + w.count, std::min(4, kMaxWatches - w.count));
    for (int k = 0; k < n; ++k, ++w.count) {
      const IdleWatch& watch = w.watches[w.count];
      w.owner[w.count] = i;
      w.wantsOutput = w.wantsOutput || (watch.events & POLLOUT) != 0;
      int at = 0;
      while (at < w.polled && w.fds[at].fd != watch.fd) ++at;
      if (at == w.polled) w.fds[w.polled++] = {watch.fd, 0, 0};
      w.fds[at].events = short(w.fds[at].events | watch.events);
      w.at[w.count] = at;
    }
  }
}

// Hands each device what the poll found on its descriptors.
void NoteReady(Machine& m, const Watches& w) {
  WireNoteReady(w.fds, w.polled);
  short revents[kMaxWatches];
  for (int k = 0; k < w.count;) {
    const int owner = w.owner[k];
    int n = 0;
    while (k + n < w.count && w.owner[k + n] == owner) {
      revents[n] = w.fds[w.at[k + n]].revents;
      ++n;
    }
    MachineDevice& d = m.devices[std::size_t(owner)];
    if (d.ready) d.ready(d.context, w.watches + k, revents, n);
    k += n;
  }
}

// Blocks in poll() on the devices' descriptors (the console's and the signal pipe's among
// them) for at most waitUs; the number of descriptors that ended it early.
int BlockUntil(Machine& m, int64_t waitUs) {
  for (MachineDevice& d : m.devices)
    if (d.beforeWait) d.beforeWait(d.context, waitUs);
  Watches w;
  CollectWatches(m, w);
  timespec timeout{time_t(waitUs / 1000000), long((waitUs % 1000000) * 1000)};
  const int ready = ppoll(w.fds, nfds_t(w.polled), &timeout, nullptr);
  if (ready > 0) NoteReady(m, w);
  ClockNewReading();
  if (ready == 0) WireNoteQuiet(w.fds, w.polled, MachineNowUs());
  return ready > 0 ? ready : 0;
}

// Under the virtual clock: a device waiting to write waits for its descriptor a real
// moment (a test's far side reads it meanwhile), and only that moment of virtual time passes.
int64_t VirtualWait(Machine& m, int64_t waitUs) {
  Watches w;
  CollectWatches(m, w);
  if (!w.wantsOutput || waitUs <= kVirtualOutputWaitUs) return waitUs;
  for (int k = 0; k < w.polled; ++k)
    if (!(w.fds[k].events & POLLOUT)) w.fds[k].events = 0;  // only room to write counts
  timespec timeout{0, long(kVirtualOutputWaitUs * 1000)};
  if (ppoll(w.fds, nfds_t(w.polled), &timeout, nullptr) > 0) WireNoteReady(w.fds, w.polled);
  return kVirtualOutputWaitUs;
}

// Waits for the next device event or maxUs, whichever is first; under the virtual clock
// the time simply passes. The supervisor looks after every wait. An idle wait (a program
// with nothing to do) that runs its time out leaves the machine resting; a wait for a time
// the program gave (a delay, a line's next event) never does.
void WaitForDevices(Machine& m, int64_t maxUs, bool callHook, bool idle) {
  ClockNewReading();
  int64_t waitUs = NextEventUs(m, maxUs);
  m.resting = false;
  if (ClockIsVirtual()) {
    waitUs = VirtualWait(m, waitUs);
    AdvanceVirtualClock((waitUs + 999) / 1000 > 0 ? (waitUs + 999) / 1000 : 1);
    if (callHook && m.idleHook) m.idleHook();
  } else {
    // A wait that woke where the supervisor could not look (interrupts off) owes it one:
    // the next wait at main level looks before it blocks.
    if (m.lookOwed && MayLook(m)) waitUs = 0;
    const int woke = BlockUntil(m, waitUs);
    m.resting = idle && woke == 0 && waitUs > 0;
    if (woke > 0 && m.supervisor != nullptr && !MayLook(m)) m.lookOwed = true;
    ClockNewReading();
  }
  MachinePump();
  MachineSupervise();
}

// A wait the program gives a time: the supervisor looks at least every kSuperviseEveryMs.
int64_t SupervisedUs(const Machine& m, int64_t maxUs) {
  return m.supervisor != nullptr && maxUs > kSuperviseEveryUs ? kSuperviseEveryUs : maxUs;
}

// How long a program with nothing to do may wait: until the tick a timer it tests expires
// at, or midnight (a timer that expires after it is watched from then on), kIdleLimitUs at
// the latest.
int64_t IdleLimitUs(Machine& m) {
  if (ClockIsVirtual()) return kVirtualIdleUs;
  const uint32_t count = m.timer.count;
  // A watch stands until its tick: the program tests the timer again once it has expired.
  if (m.tickWatched && m.watchedTick <= count) m.tickWatched = false;
  const uint32_t until =
      m.tickWatched && m.watchedTick < kTicksPerDay ? m.watchedTick : uint32_t(kTicksPerDay);
  const int64_t ticks = std::max<int64_t>(1, int64_t(until) - count);
  const int64_t untilUs = TimerChipNextTickUs(m.timer, MachineNowUs()) + (ticks - 1) * kTickUs;
  return std::min(untilUs, kIdleLimitUs);
}

// The devices' change counts, summed: it moves whenever any of them moves.
uint32_t DeviceChanges(const Machine& m) {
  uint32_t sum = 0;
  for (const MachineDevice& d : m.devices)
    if (d.changes) sum += d.changes(d.context);
  return sum;
}

// A status read (or a polled service call) is over: when no device changed since the last
// one, it found nothing new, and after a long run of those the machine waits for the next
// device event.
void QuietRead(Machine& m) {
  const uint32_t changes = DeviceChanges(m);
  if (changes != m.changesSeen) {
    m.changesSeen = changes;
    m.quietReads = 0;
    m.resting = false;
    return;
  }
  // The supervisor's own looks never wait: it acts on what it finds at once (the signal
  // that woke the last wait is already drained), and the waits of an ending are its own.
  if (m.supervising) return;
  // After a wait that nothing ended early, the machine stays idle until something changes.
  if (++m.quietReads < kQuietReadsBeforeIdle && !m.resting) return;
  // A look owed to the supervisor is made at main level: a read with interrupts off lets
  // the program get there first (its next quiet read waits).
  if (m.lookOwed && !MayLook(m)) return;
  m.quietReads = 0;
  // Inside an interrupt handler the flag is clear, so the wait lets only time pass.
  if (m.advancing) return;
  WaitForDevices(m, IdleLimitUs(m), false, true);
}

// The PIC input is the wired OR of the outputs wired to it.
void SetIrqInput(void* controller, uint8_t input, uint8_t source, bool level) {
  Machine& m = *static_cast<Machine*>(controller);
  uint32_t& driven = m.irqDriven[input & 15];
  const uint32_t bit = uint32_t(1) << source;
  driven = level ? driven | bit : driven & ~bit;
  PicSetLine(m.pics, input, driven != 0);
}

}  // namespace

// --- The board --------------------------------------------------------------------------------

Machine::Machine() : memory(kMemorySize) {
  MachineReset(*this);
}

Machine::~Machine() {
  for (MachineDevice& d : devices)
    if (d.release) d.release(d.context);
  if (current == this) current = nullptr;
}

Machine* MachineUse(Machine* board) {
  Machine* const previous = current;
  current = board;
  return previous;
}

Machine& MachineCurrent() {
  return *current;
}

void MachineReset(Machine& m) {
  for (MachineDevice& d : m.devices)
    if (d.release) d.release(d.context);
  m.devices.clear();
  m.interruptFlag = true;
  m.nesting = 0;
  std::fill(std::begin(m.vectors), std::end(m.vectors), nullptr);
  std::fill(std::begin(m.services), std::end(m.services), nullptr);
  m.changesSeen = 0;
  m.quietReads = 0;
  m.resting = false;
  m.lookOwed = false;
  m.emptyKeyPolls = 0;
  m.videoChangesAtFirstPoll = 0;
  m.advancing = false;
  m.devicesCurrent = false;
  m.lastLookUs = -kConsoleEveryUs;
  m.pumpNowUs = 0;
  std::fill(std::begin(m.irqOutputs), std::end(m.irqOutputs), uint8_t(0));
  std::fill(std::begin(m.irqDriven), std::end(m.irqDriven), 0u);
  m.pics = PicPair{};
  m.timer = TimerChip{};
  m.bios = Bios{};
  std::fill(m.memory.begin(), m.memory.end(), uint8_t(0));
  VideoReset(m.video);
  m.video.bell = Beep;
  m.video.bellContext = &m;
  m.keyboard = Keyboard{};
  m.speaker = Speaker{};
  m.uarts.clear();
  m.fossil = ResidentFossil{};
  m.comSettings = ComSettingsGiven{};
  m.supervisor = nullptr;
  m.supervising = false;
  m.hangUpSeen = false;
  SignalsClear();
  ConnectHostSide();
  AddBuiltInDevices(m);
}

void MachineReset() {
  MachineReset(*current);
}

void MachineCopyScreen(Machine& board, ConsoleScreen& screen) {
  VideoState& video = board.video;
  static_assert(kConsoleRows == kScreenRows && kConsoleColumns == kScreenColumns);
  uint32_t rows = VideoTakeDirtyRows(video);
  if (!screen.whole) rows = (1u << kScreenRows) - 1;
  screen.whole = true;
  for (int y = 0; y < kScreenRows; ++y) {
    if ((rows & (1u << y)) == 0) continue;
    for (int x = 0; x < kScreenColumns; ++x)
      screen.cells[y][x] = {video.cells[y][x].ch, video.cells[y][x].attr};
  }
  screen.dirtyRows |= rows;
  screen.changes = VideoChangeCount(video);
  int left, top, right, bottom;
  VideoGetWindow(video, left, top, right, bottom);
  screen.cursorX = left + VideoWhereX(video) - 1;
  screen.cursorY = top + VideoWhereY(video) - 1;
  uint8_t start, end;
  VideoGetCursorShape(video, start, end);
  screen.cursorShown = (start & 0x20) == 0;
}

void SpeakerTone(uint16_t hz) {
  SoundTone(*current, hz);
}

void BiosSetModel(uint8_t model, uint8_t submodel) {
  current->bios.model = model;
  current->bios.submodel = submodel;
}

// --- Interrupt flag -----------------------------------------------------------------------

bool DisableInterrupts() {
  const bool previous = current->interruptFlag;
  current->interruptFlag = false;
  return previous;
}

void RestoreInterrupts(bool previous) {
  current->interruptFlag = previous;
  if (previous) MachinePump();
}

bool InterruptsEnabled() {
  return current->interruptFlag;
}

// --- Vectors ------------------------------------------------------------------------------

InterruptHandler GetInterruptVector(uint8_t vector) {
  return current->vectors[vector];
}

void SetInterruptVector(uint8_t vector, InterruptHandler handler) {
  current->vectors[vector] = handler;
}

// --- Port I/O -----------------------------------------------------------------------------

uint8_t Inp(uint16_t port) {
  Machine& m = *current;
  AdvanceDevices(m);
  DeliverInterrupts(m);
  uint8_t value = 0xFF;
  if (MachineDevice* d = DeviceAt(m, port)) {
    if (d->read) value = d->read(d->context, uint16_t(port - d->firstPort));
  }
  QuietRead(m);
  DeliverInterrupts(m);
  return value;
}

void Outp(uint16_t port, uint8_t value) {
  Machine& m = *current;
  m.devicesCurrent = false;
  AdvanceDevices(m);
  DeliverInterrupts(m);
  m.quietReads = 0;
  m.resting = false;
  if (MachineDevice* d = DeviceAt(m, port)) {
    if (d->write) d->write(d->context, uint16_t(port - d->firstPort), value);
  }
  DeliverInterrupts(m);
}

// --- Software interrupts and memory -------------------------------------------------------

void Intr(uint8_t number, Registers& regs) {
  Machine& m = *current;
  m.devicesCurrent = false;
  if (SoftwareService service = m.services[number]) {
    const ServiceCall call = service(regs);
    if (call == ServiceCall::FoundNothing) QuietRead(m);
    if (call != ServiceCall::NotAnswered) return;
  }
  if (number == 0x10) return VideoBiosService(m.video, regs);
  if (BiosService(number, regs) == BiosCall::GivesUpTimeSlice) IdleWait();
}

uint8_t PeekByte(uint16_t segment, uint16_t offset) {
  Machine& m = *current;
  const uint32_t at = Linear(segment, offset);
  if (at >= kRomStart) return BiosPeekRom(m.bios, 0xF000, uint16_t(at - kRomStart));
  if (at >= kTickCountAddress && at < kTickCountAddress + 4)
    MachinePump();  // the timer brings the count in memory up to the time it is read
  return m.memory[at];
}

void PokeByte(uint16_t segment, uint16_t offset, uint8_t value) {
  const uint32_t at = Linear(segment, offset);
  if (at < kRomStart) current->memory[at] = value;
}

// --- Time ---------------------------------------------------------------------------------

int64_t MachineNowUs() {
  return ClockMonotonicUs();
}

void MachineWaitForEvent(int64_t maxUs) {
  WaitForDevices(*current, SupervisedUs(*current, maxUs), false, false);
}

void MachinePump() {
  Machine& m = *current;
  HandleSignals(m);
  if (AdvanceDevices(m)) {
    for (MachineDevice& d : m.devices)
      if (d.look) d.look(d.context, m.pumpNowUs);
  }
  DeliverInterrupts(m);
}

void IdleWait(int maxMs) {
  if (maxMs < 0) maxMs = 0;
  WaitForDevices(*current, SupervisedUs(*current, int64_t(maxMs) * 1000), true, false);
}

void IdleWait() {
  WaitForDevices(*current, IdleLimitUs(*current), true, true);
}

void MachineWatchTick(uint32_t tick) {
  Machine& m = *current;
  if (!m.tickWatched || tick < m.watchedTick) m.watchedTick = tick;
  m.tickWatched = true;
}

void SetIdleHook(IdleHook hook) {
  current->idleHook = hook;
}

void MachineSetSupervisor(Supervisor supervisor) {
  current->supervisor = supervisor;
}

void MachineSupervise() {
  Machine& m = *current;
  if (!MayLook(m)) return;
  m.lookOwed = false;
  // Cleared however the supervisor leaves (a test's exit trap unwinds through here).
  struct Running {
    Machine& board;
    explicit Running(Machine& b) : board(b) { board.supervising = true; }
    ~Running() { board.supervising = false; }
  } running(m);
  m.supervisor();  // may end the program
}

uint32_t BiosTickCount() {
  MachinePump();
  return current->timer.count;
}

uint32_t BiosTickCountNow() {
  Machine& m = *current;
  // The virtual clock moves without the machine; its time costs nothing to read.
  if (!m.timer.synced || m.clockEpoch != ClockEpoch() || ClockIsVirtual())
    AdvanceTimer(m, MachineNowUs());
  return m.timer.count;
}

bool KeyPressed() {
  Machine& m = *current;
  MachinePump();  // the console's keys and the devices catch up first
  if (KeyboardPending(m.keyboard) > 0) {
    m.emptyKeyPolls = 0;
    return true;
  }
  if (m.emptyKeyPolls == 0) m.videoChangesAtFirstPoll = VideoChangeCount(m.video);
  if (++m.emptyKeyPolls < kIdleKeyPolls) return false;
  m.emptyKeyPolls = 0;
  if (VideoChangeCount(m.video) != m.videoChangesAtFirstPoll) return false;  // busy drawing
  IdleWait();
  MachinePump();
  return KeyboardPending(m.keyboard) > 0;
}

void DelayMs(uint32_t ms) {
  if (ClockIsVirtual()) {
    // Virtual time jumps, in the steps the supervisor looks at; the idle hook is left out
    // so a wait never types for the caller.
    for (int64_t left = ms; left > 0; left -= kSuperviseEveryMs) {
      AdvanceVirtualClock(left < kSuperviseEveryMs ? left : kSuperviseEveryMs);
      MachinePump();
      MachineSupervise();
    }
    return;
  }
  // The idle wait returns early on input and looks after the visit each time, hence the loop.
  const int64_t until = ClockMonotonicMs() + ms;
  for (;;) {
    MachinePump();
    int64_t left = until - ClockMonotonicMs();
    if (left <= 0) return;
    IdleWait(int(left < kSuperviseEveryMs ? left : kSuperviseEveryMs));
  }
}

// --- Devices ------------------------------------------------------------------------------

void MachineAddDevice(const MachineDevice& device) {
  current->devices.push_back(device);
}

void MachineSetService(uint8_t number, SoftwareService service) {
  current->services[number] = service;
}

IrqLine MachineIrqLine(uint8_t irq) {
  Machine& m = *current;
  uint8_t& outputs = m.irqOutputs[irq & 15];
  const uint8_t source = outputs;
  if (outputs + 1 < kIrqOutputsPerInput) ++outputs;  // further outputs share the last source
  return IrqLine{&m, SetIrqInput, uint8_t(irq & 15), source};
}

bool MachineHangUpSeen() {
  return current->hangUpSeen;
}
