#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/guarded_child.h"
#include "tests/support/hostile_rig.h"
#include "tests/support/remote_rig.h"

// Nothing a test starts outlives it, however the test ends. A copy of this test binary
// plays a test that starts the built program through a rig (or forks itself, as the
// in-process rigs do) and then ends: by a failed assertion, a crash, or a signal from
// outside (SIGKILL as ctest's time-out sends it, SIGTERM, SIGINT). Everything that test
// started carries the test's mark in its environment; once the test's process is gone, no
// process with that mark may be left.

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRigVariable[] = "KRAGRACE_LEFTOVER_RIG";
constexpr char kStarted[] = "rig started ";

// --- The test that is made to end badly (in its own process) -------------------------------

[[noreturn]] void WaitToBeKilled() {
  for (;;) pause();
}

// Tells the check what was started, then waits for its go-ahead (a byte on standard input).
void Announce(pid_t started) {
  const std::string line = kStarted + std::to_string(started) + "\n";
  [[maybe_unused]] ssize_t n = write(STDOUT_FILENO, line.data(), line.size());
  char go;
  n = read(STDIN_FILENO, &go, 1);
}

TEST(LeftoverRig, StartsTheProgramThenEndsAsTold) {
  const char* how = std::getenv(kRigVariable);
  if (how == nullptr) GTEST_SKIP() << "played by the leftover tests in a process of its own";
  const std::string_view text(how);
  const std::string rig(text.substr(0, text.find('/')));
  const std::string end(text.substr(text.find('/') + 1));

  if (rig == "forked") {
    RunInChild([] {
      Announce(getpid());
      WaitToBeKilled();
      return 0;
    });
    FAIL() << "the forked copy ended on its own";
  }
  RemoteSite site;
  ASSERT_TRUE(site.ready());
  // Listening for a caller who never comes: the module waits for ever on its own.
  ModuleProcess module(
      site, ModuleLaunch{.com1 = "listen:127.0.0.1:0,nopace", .console = rig == "console"});
  ASSERT_TRUE(module.started());
  ASSERT_TRUE(module.WaitOutput("Waiting for a caller on 127.0.0.1:")) << module.output();
  Announce(module.pid());
  if (end == "assertion") FAIL() << "failing on purpose";
  if (end == "abort") std::abort();
  if (end == "segfault") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  WaitToBeKilled();
}

// --- The check -----------------------------------------------------------------------------

struct LeftoverCase {
  const char* name;
  const char* rig;  // socket: the module on a socket; console: at a terminal; forked: a copy
  const char* end;  // assertion, abort, segfault, or signal (sent from outside)
  int signal = 0;
};

class LeftoverTest : public ::testing::TestWithParam<LeftoverCase> {};

// The rig's process: this binary running only the test above, its input and output on pipes.
// It is started as ctest starts a test, in this process's group, and once it has ended
// nothing is done for what it started; only at the very end are leftovers killed. (If this
// process dies first, the rig's process is sent SIGKILL.)
struct RigProcess {
  pid_t pid = -1;
  int input = -1, output = -1;
  std::string text;

  RigProcess(const LeftoverCase& c, const std::string& mark) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
    std::vector<std::string> words = {self, "--gtest_filter=LeftoverRig.*"};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view e(*entry);
      if (!e.starts_with(kRunMarkVariable) && !e.starts_with(kRigVariable))
        environment.emplace_back(e);
    }
    environment.push_back(std::string(kRigVariable) + "=" + c.rig + "/" + c.end);
    environment.push_back(std::string(kRunMarkVariable) + "=" + mark);
    std::vector<char*> argv, envp;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    const pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(125);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = out[0];
  }
  ~RigProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (input >= 0) close(input);
    if (output >= 0) close(output);
  }

  void Go() { [[maybe_unused]] ssize_t n = write(input, "g", 1); }

  // Reads the output for up to ms; false once it has ended.
  bool Read(int ms) {
    pollfd p{output, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return true;
    char buffer[4096];
    const ssize_t n = read(output, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, std::size_t(n));
    return true;
  }

  // The pid the rig announced, or -1.
  pid_t Started(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const std::size_t at = text.find(kStarted);
      if (at != std::string::npos && text.find('\n', at) != std::string::npos)
        return pid_t(std::atoi(text.c_str() + at + std::strlen(kStarted)));
      if (Clock::now() > deadline || !Read(100)) return -1;
    }
  }

  // The wait status once the process has ended, or -1 after timeoutMs.
  int Ended(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        Read(50);  // what it wrote last (a process it left may hold the pipe open)
        return status;
      }
      Read(20);
    }
    return -1;
  }
};

TEST_P(LeftoverTest, NothingTheTestStartedOutlivesIt) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or the host tool is not built";
  const LeftoverCase& c = GetParam();
  // Whatever the rig's process leaves behind is handed to this process, which reaps it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const std::string mark = "leftover-" + std::to_string(getpid()) + "-" + c.name;
  RigProcess rig(c, mark);
  ASSERT_GT(rig.pid, 0);
  const pid_t started = rig.Started(30000);
  ASSERT_GT(started, 0) << rig.text;
  const std::vector<pid_t> before = ProcessesMarked(mark);
  ASSERT_NE(std::find(before.begin(), before.end(), started), before.end())
      << "the mark is not seen on the process the rig started";

  if (c.signal != 0) {
    kill(rig.pid, c.signal);
  } else {
    rig.Go();
  }
  const int status = rig.Ended(30000);
  ASSERT_NE(status, -1) << "the rig's process did not end\n" << rig.text;
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << rig.text;

  std::vector<pid_t> left = ProcessesMarked(mark);
  for (int waited = 0; !left.empty() && waited < 3000; waited += 50) {
    usleep(50000);
    left = ProcessesMarked(mark);
  }
  std::string named;
  for (pid_t pid : left) named += " " + std::to_string(pid);
  EXPECT_TRUE(left.empty()) << "still running:" << named;
  for (pid_t pid : left) kill(pid, SIGKILL);
  for (pid_t pid : left) waitpid(pid, nullptr, 0);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryEnd, LeftoverTest,
    ::testing::Values(LeftoverCase{"SocketFailedAssertion", "socket", "assertion"},
                      LeftoverCase{"SocketAbort", "socket", "abort"},
                      LeftoverCase{"SocketSegfault", "socket", "segfault"},
                      LeftoverCase{"SocketKilled", "socket", "signal", SIGKILL},
                      LeftoverCase{"SocketTerminated", "socket", "signal", SIGTERM},
                      LeftoverCase{"SocketInterrupted", "socket", "signal", SIGINT},
                      LeftoverCase{"ConsoleFailedAssertion", "console", "assertion"},
                      LeftoverCase{"ConsoleAbort", "console", "abort"},
                      LeftoverCase{"ConsoleKilled", "console", "signal", SIGKILL},
                      LeftoverCase{"ConsoleTerminated", "console", "signal", SIGTERM},
                      LeftoverCase{"ForkedKilled", "forked", "signal", SIGKILL},
                      LeftoverCase{"ForkedTerminated", "forked", "signal", SIGTERM}),
    [](const ::testing::TestParamInfo<LeftoverCase>& param) {
      return std::string(param.param.name);
    });

}  // namespace
