#include "platform/host/console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/clock.h"
#include "platform/host/console_input.h"
#include "platform/host/console_render.h"

namespace {

constexpr int kInFd = 0;
constexpr int kOutFd = 1;
constexpr int64_t kFrameMs = 33;  // about 30 frames a second
// Output the terminal has not taken yet is kept up to this much; beyond it the terminal's
// content counts as unknown and the next frame draws every cell.
constexpr std::size_t kMostPending = 256 * 1024;
// How long the last output and the leave sequence may take to reach a slow terminal.
constexpr int kRestoreWaitMs = 500;
// A SIGHUP this soon after the terminal went away is the terminal's.
constexpr int64_t kHangUpWithTerminalMs = 1000;

// Alternate screen, no auto-wrap (the last cell of the screen must not scroll it), no
// cursor until it is placed; the first frame clears the screen.
constexpr char kEnterSequence[] = "\x1b[?1049h\x1b[?7l\x1b[?25l";
constexpr char kLeaveSequence[] = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};

// What the signal handlers use lives here, not in the host record: a signal handler can
// reach only file-scope objects. The fatal-signal handler restores the terminal from
// savedForSignals while terminalActive; SIGWINCH raises resized.
struct termios savedForSignals = {};
volatile sig_atomic_t terminalActive = 0;
volatile sig_atomic_t resized = 0;

// Real time even under the virtual clock: frames and key timing are for a person.
int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The terminal went away: nothing is drawn or read from now on (its descriptor would
// report the hang-up at every look), and there is nothing left to restore.
void DropTerminal() {
  HostConsole().active = false;
  terminalActive = 0;
  HostConsole().lost = true;
  HostConsole().lostAtMs = NowMs();
  HostConsole().pending.clear();
  if (HostConsole().outFd != kOutFd) close(HostConsole().outFd);
  HostConsole().outFd = kOutFd;
}

bool IsTerminalGone(int error) {
  return error != EINTR && error != EAGAIN && error != EWOULDBLOCK;
}

// Writes what waits for the terminal as far as it takes it now; false when the terminal
// has gone.
bool FlushPending() {
  std::size_t done = 0;
  while (done < HostConsole().pending.size()) {
    const ssize_t n = write(HostConsole().outFd, HostConsole().pending.data() + done,
                            HostConsole().pending.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !IsTerminalGone(errno)) break;
    if (n <= 0) {
      HostConsole().pending.clear();
      return false;
    }
    done += std::size_t(n);
  }
  HostConsole().pending.erase(0, done);
  return true;
}

// Queues output for the terminal and writes what it takes.
void WriteAll(const char* data, std::size_t n) {
  HostConsole().pending.append(data, n);
  if (!FlushPending()) {
    DropTerminal();
    return;
  }
  if (HostConsole().pending.size() > kMostPending) {
    // A terminal that stopped reading: what it shows is unknown once it reads again.
    HostConsole().pending.clear();
    HostConsole().shadow = ConsoleShadow{};
    HostConsole().frameDue = true;
  }
}

// Waits for the terminal to take what waits for it, until the time given at the latest.
void FlushUntil(int64_t untilMs) {
  while (HostConsole().active && !HostConsole().pending.empty() && NowMs() < untilMs) {
    struct pollfd p = {HostConsole().outFd, POLLOUT, 0};
    poll(&p, 1, int(untilMs - NowMs()));
    if (!FlushPending()) DropTerminal();
  }
}

// A descriptor for the terminal of its own, so that its writes never block while the
// descriptor the module was given (shared with the shell that started it) stays as it was.
int OpenOwnOutput() {
  const int fd = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0 && isatty(fd)) return fd;
  if (fd >= 0) close(fd);
  return kOutFd;
}

// Only async-signal-safe calls: the terminal back as it was, then the signal's own action.
void RestoreOnFatalSignal(int sig) {
  if (terminalActive) {
    ssize_t ignored = write(kOutFd, kLeaveSequence, sizeof kLeaveSequence - 1);
    (void)ignored;
    tcsetattr(kInFd, TCSANOW, &savedForSignals);
    terminalActive = 0;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Run by the C library at exit, when the host may be gone already: a host that went gave
// its terminal back then (terminalActive is clear), so only a terminal still taken is
// looked at.
void RestoreAtExit() {
  if (terminalActive) ConsoleRestore();
}

void NoteResize(int) {
  resized = 1;
}

void InstallHandlers() {
  if (HostConsole().handlersInstalled) return;
  HostConsole().handlersInstalled = true;
  struct sigaction fatal = {};
  fatal.sa_handler = RestoreOnFatalSignal;
  sigemptyset(&fatal.sa_mask);
  fatal.sa_flags = SA_RESETHAND;
  for (int sig : kFatalSignals) sigaction(sig, &fatal, nullptr);
  struct sigaction winch = {};
  winch.sa_handler = NoteResize;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;  // a resize must not fail the program's reads and writes
  sigaction(SIGWINCH, &winch, nullptr);
  std::atexit(RestoreAtExit);  // also when something ends the process past ProgramExit
}

void ReadTerminalSize() {
  struct winsize size = {};
  if (ioctl(kOutFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    HostConsole().columns = size.ws_col;
    HostConsole().rows = size.ws_row;
  }
}

// The screen to show, as its source has it now.
void TakeScreen() {
  if (HostConsole().source != nullptr) HostConsole().source(HostConsole().screen);
}

// Forget what the terminal shows: the next frame draws every cell on a clean screen.
void StartOver(std::string& out) {
  HostConsole().shadow = ConsoleShadow{};
  out += "\x1b[0m\x1b[2J";
}

}  // namespace

void ConsoleStart(bool stdioTakenByWire) {
  if (HostConsole().active || HostConsole().forcedHeadless || stdioTakenByWire) return;
  // Under the virtual clock nobody watches in real time: tests stay off the terminal.
  if (ClockIsVirtual()) return;
  if (!isatty(kInFd) || !isatty(kOutFd)) return;
  if (tcgetattr(kInFd, &HostConsole().saved) != 0) return;

  struct termios raw = HostConsole().saved;
  raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~tcflag_t(OPOST);
  raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag = (raw.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8;
  raw.c_cc[VMIN] = 0;  // reads return at once with what is there
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(kInFd, TCSANOW, &raw) != 0) return;

  savedForSignals = HostConsole().saved;
  InstallHandlers();
  HostConsole().active = true;
  terminalActive = 1;
  HostConsole().outFd = OpenOwnOutput();
  WriteAll(kEnterSequence, sizeof kEnterSequence - 1);
  ReadTerminalSize();
  HostConsole().shadow = ConsoleShadow{};
  HostConsole().screen.whole = false;
  HostConsole().frameDue = true;
  HostConsole().decoder = ConsoleInputDecoder{};
}

void ConsoleSetScreenSource(ConsoleScreenSource fill) {
  HostConsole().source = fill;
  HostConsole().screen.whole = false;
}

void ConsoleRender(bool force) {
  if (!HostConsole().active) return;
  if (!HostConsole().pending.empty()) {
    if (!FlushPending()) return DropTerminal();
    if (!HostConsole().pending.empty()) return;  // the next frame once the terminal has room
  }
  TakeScreen();
  if (HostConsole().screen.changes == HostConsole().drawnChanges && !HostConsole().frameDue &&
      !resized)
    return;
  int64_t now = NowMs();
  if (!force && now - HostConsole().lastFrameMs < kFrameMs) return;

  std::string out;
  if (resized) {
    resized = 0;
    ReadTerminalSize();
    StartOver(out);
  } else if (!HostConsole().shadow.valid) {
    StartOver(out);
  }
  HostConsole().drawnChanges = HostConsole().screen.changes;
  HostConsole().frameDue = false;
  HostConsole().lastFrameMs = now;
  ConsoleDrawChanges(HostConsole().shadow, HostConsole().screen, HostConsole().columns,
                     HostConsole().rows, out);
  WriteAll(out.data(), out.size());
}

void ConsolePollInput(std::string& keys) {
  if (!HostConsole().active) return;
  int64_t now = NowMs();
  std::string bytes;
  char chunk[256];
  for (;;) {
    ssize_t got = read(kInFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && IsTerminalGone(errno)) return DropTerminal();
    if (got <= 0) break;
    bytes.append(chunk, std::size_t(got));
    if (std::size_t(got) < sizeof chunk) break;
  }
  if (bytes.empty()) {
    ConsoleDecodeTimeout(HostConsole().decoder, now, keys);
  } else {
    ConsoleDecodeInput(HostConsole().decoder, bytes, now, keys);
  }
}

int ConsoleInputFd() {
  return HostConsole().active ? kInFd : -1;
}

int ConsolePendingOutputFd() {
  return HostConsole().active && !HostConsole().pending.empty() ? HostConsole().outFd : -1;
}

void ConsoleNotePoll(short revents) {
  if (HostConsole().active && (revents & (POLLHUP | POLLERR | POLLNVAL))) DropTerminal();
}

bool ConsoleLost() {
  return HostConsole().lost;
}

bool ConsoleJustWentAway() {
  if (HostConsole().active) {
    struct pollfd p = {kInFd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) ConsoleNotePoll(p.revents);
  }
  return HostConsole().lost && NowMs() - HostConsole().lostAtMs <= kHangUpWithTerminalMs;
}

void ConsoleRestore() {
  if (!HostConsole().active) return;
  // A slow terminal gets a short while to take what waits, the final frame (before the
  // terminal's own screen comes back) and the leave sequence; one that has stopped reading
  // does not hold the end of the program.
  const int64_t until = NowMs() + kRestoreWaitMs;
  FlushUntil(until);
  ConsoleRender(true);
  WriteAll(kLeaveSequence, sizeof kLeaveSequence - 1);
  FlushUntil(until);
  if (!HostConsole().active) return;
  HostConsole().active = false;
  terminalActive = 0;
  // Waiting for output to drain would wait for ever on a terminal that stopped reading.
  tcsetattr(kInFd, HostConsole().pending.empty() ? TCSADRAIN : TCSANOW, &HostConsole().saved);
  HostConsole().pending.clear();
  if (HostConsole().outFd != kOutFd) close(HostConsole().outFd);
  HostConsole().outFd = kOutFd;
}

bool ConsoleDrawUnseenText() {
  if (!HostConsole().active || !HostConsole().shadow.valid) return false;
  TakeScreen();
  bool unseen = false;
  for (int y = 0; y < kConsoleRows && !unseen; ++y) {
    for (int x = 0; x < kConsoleColumns && !unseen; ++x)
      unseen = HostConsole().screen.cells[y][x].ch != HostConsole().shadow.cells[y][x].ch;
  }
  if (unseen) ConsoleRender(true);
  return unseen;
}

bool ConsoleIsHeadless() {
  return !HostConsole().active;
}

void ConsoleSetHeadless() {
  ConsoleRestore();
  HostConsole().forcedHeadless = true;
}

void ConsoleBell() {
  if (HostConsole().active) WriteAll("\a", 1);
}
