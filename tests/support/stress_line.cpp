#include "tests/support/stress_line.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "door/door.h"
#include "platform/pc/machine.h"
#include "tests/support/host_files.h"
#include "tests/support/machine_rig.h"
#include "transport/timers.h"

namespace {

constexpr char kAnyKeyPrompt[] = "Press any key to continue.  ";

}  // namespace

// The line that the idle hook serves (one at a time). The reader thread takes everything
// the module sends as it comes, so the module never waits for room on the socket, and
// answers the press-any-key waits, in which the module never calls the idle hook.
struct StressLineState {
  int fd = -1;
  std::vector<StressStep> steps;
  std::size_t next = 0;
  std::size_t mark = 0;
  std::mutex mutex;
  std::string text;  // guarded by mutex
  int escape = 0;    // reader only: 0 text, 1 ESC seen, 2 inside a control sequence
  std::size_t anyKeysAnswered = 0;
  std::atomic<bool> stop{false};
};

namespace {

StressLineState* line = nullptr;

void Send(int fd, const std::string& bytes) {
  if (fd >= 0 && !bytes.empty()) {
    [[maybe_unused]] ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
}

void ReadLine(StressLineState* l) {
  char buffer[4096];
  while (!l->stop) {
    pollfd p{l->fd, POLLIN, 0};
    if (poll(&p, 1, 5) <= 0) continue;
    const ssize_t n = recv(l->fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) {
      if (n == 0) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(l->mutex);
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (l->escape == 1) {
        l->escape = c == '[' ? 2 : 0;
      } else if (l->escape == 2) {
        if (c >= 0x40 && c <= 0x7E) l->escape = 0;
      } else if (c == '\x1b') {
        l->escape = 1;
      } else {
        l->text += c;
      }
    }
    // One key for each press-any-key prompt.
    std::size_t count = 0;
    for (std::size_t at = l->text.find(kAnyKeyPrompt); at != std::string::npos;
         at = l->text.find(kAnyKeyPrompt, at + 1)) {
      ++count;
    }
    for (; l->anyKeysAnswered < count; ++l->anyKeysAnswered) Send(l->fd, " ");
  }
}

void AtIdle() {
  StressLineState* l = line;
  if (l == nullptr) return;
  while (l->next < l->steps.size()) {
    const StressStep& step = l->steps[l->next];
    std::size_t at;
    {
      std::lock_guard<std::mutex> lock(l->mutex);
      at = l->text.find(step.waitFor, l->mark);
    }
    if (at == std::string::npos) {
      // Virtual time runs on while the caller's side catches up; keep it close to real.
      usleep(100);
      return;
    }
    l->mark = at + step.waitFor.size();
    ++l->next;
    Send(l->fd, step.keys);
    // An action lets the module run on before the next step (one action per idle wait).
    if (step.action) {
      step.action();
      return;
    }
  }
}

}  // namespace

StressLine::StressLine(const std::string& options) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
    callerFd_ = pair[0];
    moduleFd_ = pair[1];
  }
  setenv("KRAGRACE_COM1", ("fd:" + std::to_string(moduleFd_) + "," + options).c_str(), 1);
}

StressLine::~StressLine() {
  SetIdleHook(nullptr);
  unsetenv("KRAGRACE_COM1");
  line = nullptr;
  if (callerFd_ >= 0) close(callerFd_);
  if (moduleFd_ >= 0) close(moduleFd_);
}

int StressLine::Run(const RemoteSite& site, const std::vector<StressStep>& steps, int64_t msOfDay) {
  state_ = std::make_shared<StressLineState>();
  StressLineState* l = state_.get();
  l->fd = callerFd_;
  l->steps = steps;
  line = l;
  std::thread reader(ReadLine, l);
  TestBoard();  // the idle hook is set on the test binary's board
  SetIdleHook(AtIdle);
  int code;
  {
    WorkingDir cwd(site.host.path());
    code = RunModule(site.module.path(), {"1", site.hostDir()}, msOfDay);
  }
  SetIdleHook(nullptr);
  usleep(50000);  // the last words of the module reach the reader
  l->stop = true;
  reader.join();
  line = nullptr;
  return code;
}

void StressLine::HangUp() {
  shutdown(callerFd_, SHUT_RDWR);
}

std::string StressLine::text() const {
  if (!state_) return std::string();
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->text;
}

std::size_t StressLine::stepsDone() const {
  return state_ ? state_->next : 0;
}

int32_t TimeLimitSecondsLeft() {
  return TimerSecondsLeft(doorState.timeLimitTimer);
}

std::string StatusTimeField() {
  std::string row = ScreenRow(25);
  row.resize(78, ' ');
  return row.substr(69, 9);
}
