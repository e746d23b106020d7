#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/guarded_child.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/remote_console.h"

// The built program started the way a host starts it, when it cannot serve the caller: it
// ends with a code of its own and, once the terminal is given back, leaves one line on the
// sysop's terminal that says what to fix.

namespace {

constexpr char kEnterScreen[] = "\x1b[?1049h";
constexpr char kLeaveScreen[] = "\x1b[?1049l";

struct Launch {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  int inheritedFd = -1;     // handed to the program as descriptor 3
  std::string terminateAt;  // SIGTERM once the first output shows this text
};

struct Ending {
  int code = -1;  // -1: killed after the time-out, or ended by a signal
  std::string output;
  termios settings{};  // what the terminal was left in
};

void PrepareChild(const std::string& dir, const Launch& launch) {
  if (chdir(dir.c_str()) != 0) _exit(126);
  setenv("TERM", "xterm", 1);
  for (int n = 1; n <= 8; ++n) unsetenv(("KRAGRACE_COM" + std::to_string(n)).c_str());
  for (const auto& [name, value] : launch.env) setenv(name.c_str(), value.c_str(), 1);
  if (launch.inheritedFd >= 0 && dup2(launch.inheritedFd, 3) < 0) _exit(126);
}

[[noreturn]] void ExecModule(const std::string& program, const Launch& launch) {
  std::vector<std::string> words = {program};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// Waits for the child, reading each descriptor into its text until every one is closed;
// a child still running at the deadline is killed, so nothing outlives the test.
int Collect(pid_t pid, std::vector<std::pair<int, std::string*>> sources, int timeoutMs,
            const std::string& terminateAt = "") {
  bool terminated = terminateAt.empty();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int code = -2;
  while (true) {
    std::vector<pollfd> fds;
    for (auto& [fd, text] : sources)
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    if (fds.empty() && code != -2) break;
    if (std::chrono::steady_clock::now() > deadline) {
      if (code == -2) kill(pid, SIGKILL);
      break;
    }
    poll(fds.data(), fds.size(), 50);
    for (auto& [fd, text] : sources) {
      if (fd < 0) continue;
      char buffer[4096];
      pollfd one{fd, POLLIN, 0};
      if (poll(&one, 1, 0) <= 0) continue;
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) {
        text->append(buffer, std::size_t(n));
      } else {
        fd = -1;  // end of file, or EIO once the terminal's other side is closed
      }
    }
    if (!terminated && sources[0].second->find(terminateAt) != std::string::npos) {
      kill(pid, SIGTERM);
      terminated = true;
    }
    int status = 0;
    if (code == -2 && WaitGuardedChild(pid, &status, WNOHANG) == pid)
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (code == -2) {
    WaitGuardedChild(pid, nullptr);
    code = -1;
  }
  return code;
}

// At the sysop's terminal: standard input, output and error on a pseudo-terminal of 80 x 25.
Ending RunAtTerminal(const std::string& program, const std::string& dir, const Launch& launch,
                     int timeoutMs = 20000) {
  Ending ending;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  int master = -1;
  const pid_t pid = ForkPtyGuardedChild(&master, &size);
  if (pid < 0) return ending;
  if (pid == 0) {
    PrepareChild(dir, launch);
    ExecModule(program, launch);
  }
  ending.code = Collect(pid, {{master, &ending.output}}, timeoutMs, launch.terminateAt);
  tcgetattr(master, &ending.settings);
  close(master);
  return ending;
}

// The line after the terminal was given back (all of the output when the local screen was
// never taken), carriage returns removed.
std::string AfterTheScreen(const std::string& output) {
  const std::size_t leave = output.rfind(kLeaveScreen);
  std::string tail =
      leave == std::string::npos ? output : output.substr(leave + sizeof kLeaveScreen - 1);
  std::string text;
  for (char c : tail)
    if (c != '\r') text += c;
  return text;
}

// One line, starting with the program's name and holding each of the texts.
void ExpectOneLineSaying(const std::string& text, const std::vector<std::string>& says) {
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
  EXPECT_EQ(text.rfind("kragrace: ", 0), 0u) << text;
  for (const std::string& s : says)
    EXPECT_NE(text.find(s), std::string::npos) << s << " in " << text;
}

// The local screen was taken and given back, and the terminal's own mode restored.
void ExpectTerminalRestored(const Ending& ending, bool screenTaken) {
  const std::size_t enter = ending.output.find(kEnterScreen);
  EXPECT_EQ(enter != std::string::npos, screenTaken);
  if (screenTaken) {
    EXPECT_NE(ending.output.find(kLeaveScreen, enter), std::string::npos);
  }
  EXPECT_TRUE(ending.settings.c_lflag & ICANON);
  EXPECT_TRUE(ending.settings.c_lflag & ECHO);
  EXPECT_TRUE(ending.settings.c_oflag & OPOST);
}

std::string DropFile(int commPort, bool fossil) {
  std::vector<std::string> lines = LocalDropLines(0);
  lines[8] = std::to_string(commPort);
  lines[11] = fossil ? "FOSSIL" : "INTERNAL";
  return DosText(lines);
}

// A module directory with the built program and its files, and a host directory made by the
// host tool for node 1 (a local visit).
struct Installation {
  ScratchDir module;
  ScratchDir host;
  std::string program = module.file("kragrace");
  bool ready = false;

  explicit Installation(bool withConfig = true) {
    CopyFile(KragraceBinary(), program, 0755);
    std::vector<std::string> assets = {"kragrace.ans", "grave.ans"};
    if (withConfig) assets.push_back("kragrace.cfg");
    for (const std::string& asset : assets)
      CopyFile(BinaryDir() + "/" + asset, module.file(asset), 0644);
    const std::string command = "'" + BinaryDir() + "/tools/krag_host' make '" + host.path() +
                                "' --node 1 --player 0 --minutes 30 > /dev/null";
    ready = std::system(command.c_str()) == 0;
  }
};

// A TCP port on the loopback that refuses connections: bound, never listening.
struct RefusingPort {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  RefusingPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      port = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd); }
};

TEST(StartupFailure, EachEndsWithItsCodeAndOneLineAfterTheTerminalIsBack) {
  ASSERT_EQ(access(KragraceBinary().c_str(), X_OK), 0) << KragraceBinary();
  Installation install;
  ASSERT_TRUE(install.ready);
  const std::string host = install.host.path();
  install.host.write("INFO.3", DropFile(9, false));
  install.host.write("INFO.5", DropFile(1, false));
  install.host.write("INFO.6", DropFile(1, true));
  int line[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, line), 0);
  RefusingPort refusing;
  ASSERT_GT(refusing.port, 0);
  const std::string refused = "tcp:127.0.0.1:" + std::to_string(refusing.port);
  const std::string forms = "a KRAGRACE_COM<n> setting (n = 1 to 8) is an endpoint (stdio, fd:N";

  struct Case {
    const char* name;
    Launch launch;
    int code;
    std::vector<std::string> says;
    const char* shown;  // the text of its own the door shows on the local screen, if any
    bool screenTaken;   // the local screen was up when the start failed
  };
  const std::string usage = "usage: kragrace <node> <hostdir>";
  const Case cases[] = {
      {"no parameters", {{}, {}}, 64, {usage}, "One or more of the required param strings", true},
      {"one parameter",
       {{"1"}, {}},
       64,
       {usage, "3RDPARTY.DAT"},
       "Proper usage for this file is :",
       true},
      {"a node that is no number",
       {{"x", host}, {}},
       65,
       {"the node \"x\" is not a number", usage},
       nullptr,
       true},
      {"no drop file",
       {{"2", host}, {}},
       66,
       {"drop file INFO.2 in " + host + "/"},
       "The INFO.* file was ** NOT ** found!!!",
       true},
      {"no drop file, the host folder given from the current one",
       {{"2", "."}, {}},
       66,
       {"drop file INFO.2 in " + host + "/ "},
       "The INFO.* file was ** NOT ** found!!!",
       true},
      {"a COM port out of range",
       {{"3", host}, {}},
       68,
       {"drop file " + host + "/INFO.3 names COM port 9 on line 9", "0 (a visit at the console)"},
       nullptr,
       true},
      {"a COM port with nothing connected",
       {{"5", host}, {}},
       69,
       {host + "/INFO.5 names COM1, but KRAGRACE_COM1 is not set", forms},
       nullptr,
       true},
      {"a FOSSIL asked for on a port without one",
       {{"6", host}, {{"KRAGRACE_COM1", "fd:3,nofossil"}}, line[1]},
       69,
       {"KRAGRACE_COM1=fd:3,nofossil leaves out the FOSSIL driver", "take nofossil out"},
       nullptr,
       true},
      {"a setting that cannot be used",
       {{"5", host}, {{"KRAGRACE_COM1", "modem"}}},
       70,
       {"KRAGRACE_COM1=modem cannot be used: unknown endpoint \"modem\"", forms},
       nullptr,
       false},
      {"a connection that is refused",
       {{"5", host}, {{"KRAGRACE_COM1", refused}}},
       71,
       {"KRAGRACE_COM1=" + refused + " cannot be used: cannot connect to", forms},
       nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ending ending = RunAtTerminal(install.program, host, c.launch);
    EXPECT_EQ(ending.code, c.code);
    ExpectTerminalRestored(ending, c.screenTaken);
    ExpectOneLineSaying(AfterTheScreen(ending.output), c.says);
    if (c.shown) {
      EXPECT_TRUE(SysopScreenShowed(ending.output, c.shown)) << c.shown;
    }
  }
  close(line[0]);
  close(line[1]);
}

// SIGTERM while the module waits for its caller is the host's own end: code 0, and the line
// says so.
TEST(StartupFailure, TerminatedWhileWaitingForACallerEndsWithCodeZero) {
  ASSERT_EQ(access(KragraceBinary().c_str(), X_OK), 0) << KragraceBinary();
  Installation install;
  ASSERT_TRUE(install.ready);
  install.host.write("INFO.5", DropFile(1, false));
  Launch launch{{"5", install.host.path()}, {{"KRAGRACE_COM1", "listen:127.0.0.1:0"}}};
  launch.terminateAt = "Waiting for a caller on 127.0.0.1:";
  const Ending ending = RunAtTerminal(install.program, install.host.path(), launch);
  EXPECT_EQ(ending.code, 0);
  const std::string text = AfterTheScreen(ending.output);
  const std::size_t told = text.find("kragrace: ");
  ASSERT_NE(told, std::string::npos) << text;
  ExpectOneLineSaying(
      text.substr(told),
      {"KRAGRACE_COM1=listen:127.0.0.1:0: no caller came (terminated while waiting)"});
}

// A caller on standard input and output: that output is the caller's, and the sysop's line
// goes to standard error alone.
TEST(StartupFailure, TheSysopsLineStaysOffTheCallersOutput) {
  ASSERT_EQ(access(KragraceBinary().c_str(), X_OK), 0) << KragraceBinary();
  Installation install;
  ASSERT_TRUE(install.ready);
  install.host.write("INFO.7", DropFile(2, false));
  int in[2], out[2], err[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  Launch launch{{"7", install.host.path()}, {{"KRAGRACE_COM1", "stdio"}}};
  const pid_t pid = ForkGuardedChild();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    PrepareChild(install.host.path(), launch);
    ExecModule(install.program, launch);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  std::string caller, sysop;
  const int code = Collect(pid, {{out[0], &caller}, {err[0], &sysop}}, 20000);
  close(in[1]);
  close(out[0]);
  close(err[0]);
  EXPECT_EQ(code, 69);
  EXPECT_EQ(caller.find("kragrace"), std::string::npos) << caller;
  EXPECT_EQ(sysop.find('\r'), std::string::npos) << "a pipe gets plain line feeds";
  ExpectOneLineSaying(sysop, {"INFO.7 names COM2, but KRAGRACE_COM2 is not set"});
}

// Without kragrace.cfg the caller plays nothing and the end is orderly (code 0), after the
// half-minute alarm; the sysop is told where the file was looked for.
TEST(StartupFailure, MissingConfigurationEndsWithCodeZeroAndNamesTheFile) {
  ASSERT_EQ(access(KragraceBinary().c_str(), X_OK), 0) << KragraceBinary();
  Installation install(false);
  ASSERT_TRUE(install.ready);
  const Ending ending =
      RunAtTerminal(install.program, install.host.path(), {{"1", install.host.path()}, {}}, 60000);
  EXPECT_EQ(ending.code, 0);
  ExpectTerminalRestored(ending, true);
  ExpectOneLineSaying(AfterTheScreen(ending.output),
                      {"no configuration file " + install.module.file("kragrace.cfg") + ","});
  EXPECT_EQ(DosLines(install.host.read("INFO.1")).size(), 14u) << "the drop file is rewritten";
  // The lines after the alarm were drawn before the terminal was given back.
  EXPECT_NE(ending.output.find("You may not play this IGM until sysop"), std::string::npos);
}

}  // namespace
