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

#include "tests/support/harness.h"
#include "tests/support/host_files.h"

namespace {

std::string BinaryDir() {
  std::string binary = KragraceBinary();
  return binary.substr(0, binary.rfind('/'));
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = open(from.c_str(), O_RDONLY);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(in, 0) << from;
  ASSERT_GE(out, 0) << to;
  char buffer[65536];
  for (ssize_t n; (n = read(in, buffer, sizeof(buffer))) > 0;) {
    ASSERT_EQ(write(out, buffer, std::size_t(n)), n);
  }
  close(in);
  close(out);
}

// The built module, run by a sysop at a terminal of 80 x 25: a pseudo-terminal whose
// output is collected and whose keyboard the test types on.
class ConsoleRun {
 public:
  ConsoleRun(const std::string& program, const std::string& hostDir) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    pid_ = forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(hostDir.c_str()) != 0) _exit(126);
      setenv("TERM", "xterm", 1);
      for (int n = 1; n <= 8; ++n) unsetenv(("KRAGRACE_COM" + std::to_string(n)).c_str());
      execl(program.c_str(), program.c_str(), "1", hostDir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ConsoleRun() {
    if (pid_ > 0 && exitCode_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  // Reads until the output holds text (after what was read before the call's mark).
  bool WaitFor(const std::string& text, int timeoutMs = 15000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output_.find(text, mark_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome(100)) return false;
    }
    mark_ = output_.find(text, mark_) + text.size();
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
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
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
    return true;
  }
  static constexpr int kRunning = -1000;
  pid_t pid_ = -1;
  int master_ = -1;
  int exitCode_ = kRunning;
  std::string output_;
  std::size_t mark_ = 0;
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
  if (access(KragraceBinary().c_str(), X_OK) != 0) GTEST_SKIP() << "kragrace is not built";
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
    ASSERT_TRUE(run.WaitFor("aka. Gorvald Tusk")) << run.output();
    ASSERT_TRUE(run.WaitFor("Press any key to continue.")) << run.output();
    run.Type(" ");
    ASSERT_TRUE(run.WaitFor("Where Do You Want To Go Today?")) << run.output();
    if (*c.keys) {
      run.Type(c.keys);
    } else {
      kill(run.pid(), SIGTERM);
    }
    EXPECT_EQ(run.Wait(), 0) << run.output();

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
