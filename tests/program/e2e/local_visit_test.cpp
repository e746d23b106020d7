#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/guarded_child.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/remote_console.h"

namespace {

// The built module, run by a sysop at a terminal of 80 x 25: a pseudo-terminal whose
// output is collected and whose keyboard the test types on.
class ConsoleRun {
 public:
  ConsoleRun(const std::string& program, const std::string& hostDir) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    pid_ = ForkPtyGuardedChild(&master_, &size);
    if (pid_ == 0) {
      if (chdir(hostDir.c_str()) != 0) _exit(126);
      setenv("TERM", "xterm", 1);
      for (int n = 1; n <= 8; ++n) unsetenv(("KRAGRACE_COM" + std::to_string(n)).c_str());
      execl(program.c_str(), program.c_str(), "1", hostDir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ConsoleRun() {
    if (pid_ > 0 && exitCode_ == kRunning) KillGuardedChild(pid_);
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  std::string screen() const { return terminal_.Text(); }

  // Reads until the terminal shows text.
  bool WaitFor(const std::string& text, int timeoutMs = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (terminal_.Text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome(100)) return false;
    }
    return true;
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  // Waits for the program to end; its exit code, or -1 on a time-out or a signal.
  int Wait(int timeoutMs = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (exitCode_ == kRunning && std::chrono::steady_clock::now() < deadline) {
      ReadSome(50);
      int status = 0;
      if (WaitGuardedChild(pid_, &status, WNOHANG) == pid_) {
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    while (ReadSome(10)) {
    }
    return exitCode_ == kRunning ? -1 : exitCode_;
  }

  // The terminal settings the program left behind.
  termios Settings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

 private:
  bool ReadSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return exitCode_ == kRunning;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    output_.append(buffer, std::size_t(n));
    terminal_.Feed(std::string(buffer, std::size_t(n)));
    return true;
  }
  static constexpr int kRunning = -1000;
  pid_t pid_ = -1;
  int master_ = -1;
  int exitCode_ = kRunning;
  std::string output_;
  SysopScreen terminal_;
};

// A module directory of its own (the module keeps plyrace.dat beside its executable) and a
// host directory made by the host tool.
struct Installation {
  ScratchDir module;
  ScratchDir host;
  std::string program = module.file("kragrace");
  bool ready = false;

  Installation() {
    CopyFile(KragraceBinary(), program, 0755);
    for (const char* asset : {"kragrace.cfg", "kragrace.ans", "grave.ans"}) {
      CopyFile(BinaryDir() + "/" + asset, module.file(asset), 0644);
    }
    std::string command = "'" + BinaryDir() + "/tools/krag_host' make '" + host.path() +
                          "' --node 1 --player 0 --minutes 30 > /dev/null";
    ready = std::system(command.c_str()) == 0;
  }
};

TEST(LocalVisitEndToEnd, VisitsEndAtTownAtF10AndAtSigterm) {
  ASSERT_EQ(access(KragraceBinary().c_str(), X_OK), 0) << KragraceBinary();
  struct Case {
    const char* name;
    const char* keys;      // typed at the main menu (empty: SIGTERM instead)
    bool raceRecordSaved;  // only the normal end saves the module's record
  };
  const Case cases[] = {
      {"back to town", "t", true},
      {"the sysop's F10", "\x1b[21~", false},
      {"SIGTERM", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install;
    ASSERT_TRUE(install.ready);
    const std::string players = install.host.read("PLAYER.DAT");
    ConsoleRun run(install.program, install.host.path());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitFor("aka. Gorvald Tusk")) << run.screen();
    ASSERT_TRUE(run.WaitFor("Press any key to continue.")) << run.screen();
    run.Type(" ");
    ASSERT_TRUE(run.WaitFor("Where Do You Want To Go Today?")) << run.screen();
    if (*c.keys) {
      run.Type(c.keys);
    } else {
      kill(run.pid(), SIGTERM);
    }
    EXPECT_EQ(run.Wait(), 0) << run.screen();

    // The caller's record goes back unchanged, the drop file is rewritten in the host
    // directory (the working directory) with the minutes left, the terminal is restored.
    EXPECT_EQ(install.host.read("PLAYER.DAT"), players);
    std::vector<std::string> drop = DosLines(install.host.read("INFO.1"));
    ASSERT_EQ(drop.size(), 14u);
    EXPECT_EQ(drop[0], "0");
    EXPECT_EQ(drop[1], "3");
    EXPECT_EQ(drop[4], "29");
    EXPECT_EQ(drop[6], "Sir");
    EXPECT_EQ(install.module.exists("plyrace.dat"), c.raceRecordSaved);
    if (c.raceRecordSaved) {
      EXPECT_EQ(install.module.read("plyrace.dat"), RaceFileBytes({{0, 0, 0}}));
    }
    termios settings = run.Settings();
    EXPECT_TRUE(settings.c_lflag & ICANON);
    EXPECT_TRUE(settings.c_lflag & ECHO);
  }
}

}  // namespace
