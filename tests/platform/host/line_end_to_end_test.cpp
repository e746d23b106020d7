#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <string>

#include "tests/support/guarded_child.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"

// The built module as a separate process with its caller on a real connection: the caller
// plays to the main menu and then the line drops in one of its forms. Every form is a lost
// carrier: the module ends with code 0, rewrites the drop file and leaves nothing behind.

namespace {

using Clock = std::chrono::steady_clock;

bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  bool ok = in >= 0 && out >= 0;
  char buffer[65536];
  for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) > 0;)
    ok = write(out, buffer, size_t(n)) == n;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

// A remote visit: the module's files, a host whose drop file names COM1 and the UART.
struct RemoteVisit {
  ScratchDir module, host, work;
  std::string program = module.file("kragrace");

  explicit RemoteVisit(bool fossil) {
    std::vector<std::string> drop = LocalDropLines(1);
    drop[8] = "1";  // COM1
    drop[9] = "38400";
    drop[11] = fossil ? "FOSSIL" : "INTERNAL";
    host.write("INFO.1", DosText(drop));
    host.write("PLAYER.DAT", PlayerFileBytes({MakePlayer(0, "Ada Stirrup", 3, 500, true),
                                              MakePlayer(1, "Wendel Crow", 4, 1200, false)}));
    host.write("lognow.txt", DosText({"host log"}));
    module.write("kragrace.cfg", DosText({"8", "1", "0", "E"}));
    module.write("kragrace.ans", "\x1b[1;33mDUST MILE TITLE\x1b[0m\r\n");
  }
};

// The module started with KRAGRACE_COM1=setting; its standard error is kept for the
// start-up announcement. callerFd, the caller's end of an inherited socket, is closed in
// the child so that the caller's hang-up reaches the module.
class Module {
 public:
  Module(const RemoteVisit& visit, const std::string& setting, int callerFd = -1) {
    int errPipe[2];
    if (pipe(errPipe) != 0) return;
    pid_ = ForkGuardedChild();
    if (pid_ == 0) {
      dup2(errPipe[1], 2);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      close(errPipe[0]);
      for (int n = 2; n <= 8; ++n) unsetenv(("KRAGRACE_COM" + std::to_string(n)).c_str());
      setenv("KRAGRACE_COM1", setting.c_str(), 1);
      if (chdir(visit.work.path().c_str()) != 0) _exit(126);
      if (callerFd >= 0) close(callerFd);
      execl(visit.program.c_str(), visit.program.c_str(), "1", (visit.host.path() + "/").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(errPipe[1]);
    err_ = errPipe[0];
  }
  ~Module() {
    if (pid_ > 0 && !ended_) KillGuardedChild(pid_);
    if (err_ >= 0) close(err_);
  }
  pid_t pid() const { return pid_; }

  // The port of "Waiting for a caller on 127.0.0.1:PORT", 0 when it does not come.
  uint16_t AnnouncedPort() {
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && text.find('\n') == std::string::npos) {
      pollfd p{err_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char c;
      if (read(err_, &c, 1) != 1) break;
      text.push_back(c);
    }
    const auto at = text.find("Waiting for a caller on 127.0.0.1:");
    if (at == std::string::npos) return 0;
    return uint16_t(std::stoi(text.substr(text.rfind(':') + 1)));
  }

  // The exit code, or -1 when the process is still running after timeoutMs.
  int WaitExit(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
      int status = 0;
      if (WaitGuardedChild(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(5000);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  bool ended_ = false;
};

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads from the caller's side until text has arrived; false after a time-out.
bool Expect(int fd, const std::string& text, std::string& seen, int timeoutMs = 15000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (seen.find(text) != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, size_t(n));
  }
  return false;
}

bool PlayToMainMenu(int fd) {
  std::string seen;
  if (!Expect(fd, "Press any key", seen)) return false;
  if (write(fd, " ", 1) != 1) return false;
  return Expect(fd, "So, Where Do You Want To Go Today?", seen);
}

enum class Drop { EndOfFile, Reset, HangUpSignal, BrokenPipe };

struct DropCase {
  const char* name;
  const char* setting;  // for listen:, the port is chosen by the system
  bool listen;
  Drop drop;
  bool fossil = false;
};

class LineDropTest : public ::testing::TestWithParam<DropCase> {};

TEST_P(LineDropTest, EveryFormOfLineDropEndsTheVisitAsALostCarrier) {
  if (access(KragraceBinary().c_str(), X_OK) != 0) GTEST_SKIP() << "kragrace is not built";
  const DropCase& c = GetParam();
  RemoteVisit visit(c.fossil);
  ASSERT_TRUE(CopyFile(KragraceBinary(), visit.program, 0755));

  int caller = -1;
  uint16_t port = 0;
  std::unique_ptr<Module> module;
  if (c.listen) {
    module = std::make_unique<Module>(visit, c.setting);
    port = module->AnnouncedPort();
    ASSERT_NE(port, 0);
    caller = ConnectLoopback(port);
  } else {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    module = std::make_unique<Module>(visit, "fd:" + std::to_string(sv[0]) + c.setting, sv[1]);
    close(sv[0]);
    caller = sv[1];
  }
  ASSERT_GE(caller, 0);
  if (c.listen) {
    // A client that refuses every option still plays.
    const char refuse[] = "\xFF\xFE\x01\xFF\xFE\x03\xFF\xFC\x01\xFF\xFC\x03";
    ASSERT_EQ(write(caller, refuse, sizeof refuse - 1), ssize_t(sizeof refuse - 1));
  }
  ASSERT_TRUE(PlayToMainMenu(caller));

  const auto dropped = Clock::now();
  switch (c.drop) {
    case Drop::EndOfFile:
      close(caller);
      caller = -1;
      break;
    case Drop::Reset: {
      linger abort{1, 0};
      setsockopt(caller, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      close(caller);
      caller = -1;
      break;
    }
    case Drop::HangUpSignal:
      kill(module->pid(), SIGHUP);
      break;
    case Drop::BrokenPipe:
      shutdown(caller, SHUT_RD);  // the caller still types but takes nothing: EPIPE
      ASSERT_EQ(write(caller, "G", 1), 1);
      break;
  }
  const int code = module->WaitExit(5000);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - dropped).count();
  EXPECT_EQ(code, 0) << c.name;
  // The door's own notice takes its second; the line itself is noticed at once.
  EXPECT_LT(took, 1500) << c.name;
  EXPECT_TRUE(visit.work.exists("INFO.1")) << c.name << ": the drop file was not rewritten";
  if (c.listen) {
    EXPECT_EQ(ConnectLoopback(port), -1) << c.name << ": still listening";
  }
  if (caller >= 0) close(caller);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LineDropTest,
    ::testing::Values(
        DropCase{"end of file, listen", "listen:127.0.0.1:0,telnet", true, Drop::EndOfFile},
        DropCase{"reset, listen", "listen:127.0.0.1:0,telnet", true, Drop::Reset},
        DropCase{"SIGHUP, listen", "listen:127.0.0.1:0,telnet", true, Drop::HangUpSignal},
        DropCase{"end of file, fd", ",nopace", false, Drop::EndOfFile},
        DropCase{"SIGHUP, fd", ",nopace", false, Drop::HangUpSignal},
        DropCase{"broken pipe, fd", ",nopace", false, Drop::BrokenPipe},
        DropCase{"end of file, FOSSIL", ",nopace", false, Drop::EndOfFile, true},
        DropCase{"SIGHUP, FOSSIL, listen", "listen:127.0.0.1:0,telnet", true, Drop::HangUpSignal,
                 true}),
    [](const ::testing::TestParamInfo<DropCase>& param) {
      std::string name;
      for (const char* p = param.param.name; *p; ++p)
        name.push_back(std::isalnum(uint8_t(*p)) ? *p : '_');
      return name;
    });

}  // namespace
