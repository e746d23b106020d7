#include "platform/console.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/console_input.h"
#include "platform/console_render.h"
#include "platform/keyboard.h"
#include "platform/video.h"

namespace {

constexpr int kInFd = 0;
constexpr int kOutFd = 1;
constexpr int64_t kFrameMs = 33;  // about 30 frames a second

// Alternate screen, no auto-wrap (the last cell of the screen must not scroll it), no
// cursor until it is placed; the first frame clears the screen.
constexpr char kEnterSequence[] = "\x1b[?1049h\x1b[?7l\x1b[?25l";
constexpr char kLeaveSequence[] = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE};

struct ConsoleState {
  bool active = false;          // the terminal is ours
  bool forcedHeadless = false;  // ConsoleSetHeadless: never take the terminal
  bool handlersInstalled = false;
  struct termios saved = {};
  ConsoleShadow shadow;
  int columns = kScreenColumns, rows = kScreenRows;
  uint32_t drawnChanges = 0;
  int64_t lastFrameMs = -kFrameMs;
  ConsoleInputDecoder decoder;
};

ConsoleState console;
volatile sig_atomic_t terminalActive = 0;  // for the signal handlers
volatile sig_atomic_t resized = 0;

// Real time even under the virtual clock: frames and key timing are for a person.
int64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void WriteAll(const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t done = write(kOutFd, data, n);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0 && errno == EAGAIN) {
      struct pollfd p = {kOutFd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (done <= 0) return;  // the terminal has gone; nothing more to draw
    data += done;
    n -= std::size_t(done);
  }
}

// Only async-signal-safe calls: the terminal back as it was, then the signal's own action.
void RestoreOnFatalSignal(int sig) {
  if (terminalActive) {
    ssize_t ignored = write(kOutFd, kLeaveSequence, sizeof kLeaveSequence - 1);
    (void)ignored;
    tcsetattr(kInFd, TCSANOW, &console.saved);
    terminalActive = 0;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void NoteResize(int) {
  resized = 1;
}

void InstallHandlers() {
  if (console.handlersInstalled) return;
  console.handlersInstalled = true;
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
  std::atexit(ConsoleRestore);  // also when something ends the process past ProgramExit
}

void ReadTerminalSize() {
  struct winsize size = {};
  if (ioctl(kOutFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    console.columns = size.ws_col;
    console.rows = size.ws_row;
  }
}

// Forget what the terminal shows: the next frame draws every cell on a clean screen.
void StartOver(std::string& out) {
  console.shadow = ConsoleShadow{};
  out += "\x1b[0m\x1b[2J";
}

}  // namespace

void ConsoleStart(bool stdioTakenByWire) {
  if (console.active || console.forcedHeadless || stdioTakenByWire) return;
  // Under the virtual clock nobody watches in real time: tests stay off the terminal.
  if (ClockIsVirtual()) return;
  if (!isatty(kInFd) || !isatty(kOutFd)) return;
  if (tcgetattr(kInFd, &console.saved) != 0) return;

  struct termios raw = console.saved;
  raw.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~tcflag_t(OPOST);
  raw.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag = (raw.c_cflag & ~tcflag_t(CSIZE | PARENB)) | CS8;
  raw.c_cc[VMIN] = 0;  // reads return at once with what is there
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(kInFd, TCSANOW, &raw) != 0) return;

  InstallHandlers();
  console.active = true;
  terminalActive = 1;
  WriteAll(kEnterSequence, sizeof kEnterSequence - 1);
  ReadTerminalSize();
  console.shadow = ConsoleShadow{};
  console.drawnChanges = VideoChangeCount() - 1;  // the first frame draws
  console.decoder = ConsoleInputDecoder{};
}

void ConsoleRender(bool force) {
  if (!console.active) return;
  if (VideoChangeCount() == console.drawnChanges && !resized) return;
  int64_t now = NowMs();
  if (!force && now - console.lastFrameMs < kFrameMs) return;

  std::string out;
  if (resized) {
    resized = 0;
    ReadTerminalSize();
    StartOver(out);
  } else if (!console.shadow.valid) {
    StartOver(out);
  }
  console.drawnChanges = VideoChangeCount();
  console.lastFrameMs = now;
  ConsoleDrawChanges(console.shadow, VideoTakeDirtyRows(), console.columns, console.rows, out);
  WriteAll(out.data(), out.size());
}

void ConsolePollInput() {
  if (!console.active) return;
  int64_t now = NowMs();
  std::string bytes;
  char chunk[256];
  for (;;) {
    ssize_t got = read(kInFd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    bytes.append(chunk, std::size_t(got));
    if (std::size_t(got) < sizeof chunk) break;
  }
  std::string keys;
  if (bytes.empty()) {
    ConsoleDecodeTimeout(console.decoder, now, keys);
  } else {
    ConsoleDecodeInput(console.decoder, bytes, now, keys);
  }
  for (char key : keys) KeyboardPush(uint8_t(key));
}

int ConsoleInputFd() {
  return console.active ? kInFd : -1;
}

void ConsoleRestore() {
  if (!console.active) return;
  ConsoleRender(true);  // the final frame, before the terminal's own screen comes back
  console.active = false;
  terminalActive = 0;
  WriteAll(kLeaveSequence, sizeof kLeaveSequence - 1);
  tcsetattr(kInFd, TCSADRAIN, &console.saved);
}

bool ConsoleDrawUnseenText() {
  if (!console.active || !console.shadow.valid) return false;
  bool unseen = false;
  for (int y = 1; y <= kScreenRows && !unseen; ++y) {
    for (int x = 1; x <= kScreenColumns && !unseen; ++x)
      unseen = VideoCellAt(x, y).ch != console.shadow.cells[y - 1][x - 1].ch;
  }
  if (unseen) ConsoleRender(true);
  return unseen;
}

bool ConsoleIsHeadless() {
  return !console.active;
}

void ConsoleSetHeadless() {
  ConsoleRestore();
  console.forcedHeadless = true;
}

void ConsoleBell() {
  if (console.active) WriteAll("\a", 1);
}
