/*
 * Starts programs in guarded children, collects what they write and turns their wait status into
 * one code. RunProgram does this in a single call, polling two pipes up to a deadline.
 * TerminalProgram keeps a pseudo-terminal open between calls; its waits go through ReadSome, which
 * appends to output_, so output moves only while a test is waiting.
 */
#include "tests/support/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/guarded_child.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exit code 3 gives 3, death by signal 9 gives 137.
int CodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

[[noreturn]] void Exec(const std::vector<std::string>& argv, const TerminalLaunch& launch) {
  // Done before the exec, so the program's first read already finds a terminal without echo or
  // line buffering.
  if (launch.raw) {
    termios raw{};
    tcgetattr(STDIN_FILENO, &raw);
    cfmakeraw(&raw);
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  if (!launch.workDir.empty() && chdir(launch.workDir.c_str()) != 0) _exit(126);
  for (int n = 1; n <= 8; ++n) unsetenv(("KRAGRACE_COM" + std::to_string(n)).c_str());
  setenv("TERM", "xterm", 1);
  // Comes after the unsetenv loop, so a test can still set a KRAGRACE_COM of its own. putenv keeps
  // the pointer, which is why launch must live until the exec.
  for (const std::string& setting : launch.environment) putenv(const_cast<char*>(setting.c_str()));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // There is no PATH search, and a relative argv[0] is looked up from workDir, since chdir has
  // already run.
  execv(args[0], args.data());
  _exit(127);
}

// Ends a child that is still running, with everything in its process group.
void KillAndReap(pid_t pid) {
  KillGuardedChild(pid);
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& workDir,
                         int timeoutMs) {
  ProgramResult result;
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return result;
  }
  const pid_t pid = ForkGuardedChild();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    // dup2 gives copies without close-on-exec, so these survive the exec while the pipes' own
    // descriptors close.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    Exec(argv, {.workDir = workDir});
  }
  // With a write end still open here, the reads below would never see the end of the output.
  close(out[1]);
  close(err[1]);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&result.out, &result.err};
  int open = 2;
  bool timedOut = false;
  while (open > 0 && pid > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // A time-out or an interrupted poll goes back to the deadline test.
    if (poll(fds, 2, int(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, std::size_t(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  if (pid <= 0) return result;
  // What was collected so far is kept; the code stays -1.
  if (timedOut) {
    KillAndReap(pid);
    return result;
  }
  int status = 0;
  WaitGuardedChild(pid, &status);
  result.code = CodeOf(status);
  return result;
}

TerminalProgram::TerminalProgram(const std::vector<std::string>& argv,
                                 const TerminalLaunch& launch) {
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  pid_ = ForkPtyGuardedChild(&master_, &size);
  if (pid_ == 0) Exec(argv, launch);
}

TerminalProgram::~TerminalProgram() {
  if (pid_ > 0 && !ended_) KillAndReap(pid_);
  if (master_ >= 0) close(master_);
}

int TerminalProgram::ReadSome(int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return 0;
  char buffer[4096];
  // Linux reports a terminal whose other side has closed as an error, not as end of file, so both
  // count as closed.
  const ssize_t n = read(master_, buffer, sizeof buffer);
  if (n <= 0) return -1;  // the terminal's last user closed it
  output_.append(buffer, std::size_t(n));
  return 1;
}

bool TerminalProgram::WaitOutput(const std::string& text, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The whole output is searched each time, so a text split between two reads is still found.
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() > deadline || ReadSome(50) < 0) return false;
  }
  return true;
}

bool TerminalProgram::WaitOutput(const std::function<bool(const std::string& output)>& passes,
                                 int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!passes(output_)) {
    if (Clock::now() > deadline || ReadSome(100) < 0) return false;
  }
  return true;
}

termios TerminalProgram::Settings() const {
  termios settings{};
  tcgetattr(master_, &settings);
  return settings;
}

void TerminalProgram::Type(const std::string& keys) const {
  if (master_ >= 0) (void)!write(master_, keys.data(), keys.size());
}

int TerminalProgram::Wait(int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_ && pid_ > 0) {
    // Reading goes on during the wait: a full terminal buffer would block the program before it
    // could exit.
    const bool open = ReadSome(20) >= 0;
    int status = 0;
    if (WaitGuardedChild(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      code_ = CodeOf(status);
    } else if (Clock::now() > deadline) {
      KillAndReap(pid_);
      ended_ = true;
    } else if (!open) {
      // A closed terminal makes ReadSome return at once; the pause keeps this loop from spinning
      // until the program ends.
      usleep(10000);
    }
  }
  // Takes what the program wrote last and the terminal still holds, so output() is complete after
  // the end.
  while (ReadSome(0) > 0) {
  }
  return code_;
}
