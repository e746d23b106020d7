#include "tests/support/guarded_child.h"

#include <dirent.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

// The guarded children of this process, read by the signal handlers: a slot holds a pid
// or 0. `owner` is the process the table belongs to (a forked copy of the test process
// starts with an empty table of its own).
constexpr int kSlots = 512;
std::atomic<pid_t> children[kSlots];
std::atomic<pid_t> owner{0};

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT,
                               SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction previous[NSIG];

void Remember(pid_t pid) {
  for (std::atomic<pid_t>& slot : children) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, pid)) return;
  }
}

void Forget(pid_t pid) {
  for (std::atomic<pid_t>& slot : children) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// Async-signal-safe: SIGKILL to every guarded child's group (and to the child itself, which
// may not have made its group yet).
void KillAll() {
  if (owner.load() != getpid()) return;
  for (std::atomic<pid_t>& slot : children) {
    const pid_t pid = slot.load();
    if (pid <= 0) continue;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
}

void KillAndReapAll() {
  if (owner.load() != getpid()) return;
  for (std::atomic<pid_t>& slot : children) {
    const pid_t pid = slot.exchange(0);
    if (pid <= 0) continue;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

// Kills the children, then lets the signal do what it did before: a fault raised by an
// instruction happens again on return, a signal that was sent is raised again.
void OnEndSignal(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  KillAll();
  sigaction(signal, &previous[signal], nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal);
  errno = saved;
}

void InstallOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    owner = getpid();
    atexit(KillAndReapAll);
    for (int signal : kEndSignals) {
      struct sigaction action {};
      action.sa_sigaction = OnEndSignal;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      sigaction(signal, nullptr, &previous[signal]);
      if (previous[signal].sa_handler == SIG_IGN) continue;  // ignored on purpose (nohup)
      sigaction(signal, &action, nullptr);
    }
  });
}

// In the child, right after the fork: SIGKILL when the forking thread ends, and if the
// parent is gone already (it died before the request took hold), end at once. The table
// copied from the parent is not this process's.
void GuardInChild(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(125);
  for (std::atomic<pid_t>& slot : children) slot.store(0);
  owner = getpid();
}

}  // namespace

pid_t ForkGuardedChild() {
  InstallOnce();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    GuardInChild(parent);
  } else if (pid > 0) {
    setpgid(pid, pid);  // also here, so that the group exists whichever runs first
    Remember(pid);
  }
  return pid;
}

pid_t ForkPtyGuardedChild(int* master, const winsize* size) {
  InstallOnce();
  const pid_t parent = getpid();
  const pid_t pid = forkpty(master, nullptr, nullptr, size);
  if (pid == 0) {
    GuardInChild(parent);
  } else if (pid > 0) {
    Remember(pid);
  }
  return pid;
}

pid_t WaitGuardedChild(pid_t pid, int* status, int options) {
  siginfo_t info{};
  for (;;) {
    if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | (options & WNOHANG)) == 0) break;
    if (errno != EINTR) return -1;
  }
  if (info.si_pid == 0) return 0;  // still running
  // The child is a zombie until reaped, so its group's number cannot be taken meanwhile.
  kill(-pid, SIGKILL);
  pid_t reaped;
  while ((reaped = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  Forget(pid);
  return reaped;
}

void KillGuardedChild(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  Forget(pid);
}

std::vector<pid_t> ProcessesMarked(const std::string& mark) {
  std::vector<pid_t> found;
  const std::string entry = std::string(kRunMarkVariable) + "=" + mark;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* d = readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    const pid_t pid = pid_t(std::atoi(d->d_name));
    if (pid == getpid()) continue;
    std::ifstream file(std::string("/proc/") + d->d_name + "/environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    for (std::size_t at = 0; at < environment.size();) {
      std::size_t end = environment.find('\0', at);
      if (end == std::string::npos) end = environment.size();
      if (environment.compare(at, end - at, entry) == 0) {
        found.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  closedir(proc);
  return found;
}
