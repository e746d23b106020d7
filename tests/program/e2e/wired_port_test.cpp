#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/program_run.h"
#include "tests/support/remote_console.h"
#include "tests/support/remote_rig.h"

// The built program with KRAGRACE_COM1 set, as a sysop tries it from the README: a drop file
// that asks for a visit at the console opens none of the wiring, and one that names COM1
// connects the caller there.

namespace {

constexpr char kEnterScreen[] = "\x1b[?1049h";
constexpr char kLeaveScreen[] = "\x1b[?1049l";

// A module directory with the built program and its files, and a host directory made by the
// host tool for node 1 with the COM port given.
struct Installation {
  ScratchDir module;
  ScratchDir host;
  std::string program = module.file("kragrace");
  bool ready = false;

  explicit Installation(int com) {
    CopyFile(KragraceBinary(), program, 0755);
    for (const char* asset : {"kragrace.cfg", "kragrace.ans", "grave.ans"})
      CopyFile(BinaryDir() + "/" + asset, module.file(asset), 0644);
    const std::string command = "'" + BinaryDir() + "/tools/krag_host' make '" + host.path() +
                                "' --com " + std::to_string(com) + " --minutes 30 > /dev/null";
    ready = std::system(command.c_str()) == 0;
  }
};

// A loopback socket bound to a port of its own; listening only when asked.
struct LoopbackPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit LoopbackPort(bool listening) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        (!listening || listen(fd, 1) == 0))
      port = ntohs(address.sin_port);
  }
  ~LoopbackPort() { close(fd); }
};

// A loopback port nothing listens on: bound for a moment, then let go.
int FreePort() {
  const LoopbackPort taken(false);
  return taken.port;
}

// How many of the process's descriptors lead to something whose name holds text.
int DescriptorsTo(pid_t pid, const std::string& text) {
  int count = 0;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 256; ++fd) {
    char link[256];
    const ssize_t n = readlink((folder + std::to_string(fd)).c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, std::size_t(n)).find(text) != std::string::npos) ++count;
  }
  return count;
}

// What the terminal shows after the module gave it back, carriage returns removed.
std::string AfterTheScreen(const std::string& output) {
  const std::size_t leave = output.rfind(kLeaveScreen);
  std::string text;
  if (leave == std::string::npos) return text;
  for (char c : output.substr(leave + sizeof kLeaveScreen - 1))
    if (c != '\r') text += c;
  return text;
}

constexpr char kLocalVisitNote[] =
    "The drop file asks for a local visit (COM port 0): KRAGRACE_COM1 is not used.";
bool ListenerAnnounced(const std::string& output) {
  const std::size_t at = output.find("Waiting for a caller on 127.0.0.1:");
  return at != std::string::npos && output.find('\n', at) != std::string::npos;
}

TEST(WiredPort, ALocalDropFilePlaysAtTheConsoleAndConnectsNothing) {
  ASSERT_EQ(access(KragraceBinary().c_str(), X_OK), 0) << KragraceBinary();
  const int freePort = FreePort();
  const LoopbackPort refusing(false);
  ASSERT_GT(freePort, 0);
  ASSERT_GT(refusing.port, 0);
  const std::string freeListen = "listen:127.0.0.1:" + std::to_string(freePort) + ",telnet";
  struct Case {
    const char* name;
    std::string setting;
    bool unusable;  // the setting itself cannot be used: a warning line, and the visit plays
  };
  const Case cases[] = {
      {"a listener on a port the system picks", "listen:127.0.0.1:0", false},
      {"a listener on a given port", freeListen, false},
      {"a connection out to a port that refuses it",
       "tcp:127.0.0.1:" + std::to_string(refusing.port), false},
      {"a pseudo-terminal", "pty", false},
      {"standard input and output", "stdio,telnet", false},
      {"a setting that cannot be used", "modem", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation install(0);
    ASSERT_TRUE(install.ready);
    TerminalProgram run(
        {install.program, "1", install.host.path()},
        {.workDir = install.host.path(), .environment = {"KRAGRACE_COM1=" + c.setting}});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.WaitOutput(ScreenShowed(kLocalVisitNote))) << run.output();
    ASSERT_TRUE(run.WaitOutput(ScreenShowed(kPressAnyKey))) << run.output();
    run.Type(" ");
    ASSERT_TRUE(run.WaitOutput(ScreenShowed("Where Do You Want To Go Today?"))) << run.output();

    // The console has the terminal and the sysop plays; nothing of the wiring is open.
    EXPECT_NE(run.output().find(kEnterScreen), std::string::npos);
    EXPECT_EQ(run.output().find("Waiting for a caller"), std::string::npos);
    EXPECT_EQ(DescriptorsTo(run.pid(), "socket:"), 0);
    EXPECT_EQ(DescriptorsTo(run.pid(), "ptmx"), 0);
    if (c.setting == freeListen) {
      EXPECT_EQ(ConnectLoopback(freePort, 0), -1) << "nothing listens on the port";
    }
    run.Type("t");
    EXPECT_EQ(run.Wait(), 0);

    const std::string told = AfterTheScreen(run.output());
    EXPECT_NE(told.find("kragrace: the drop file " + install.host.path() +
                        "/INFO.1 asks for a local visit at the console (COM port 0 on line 9), "
                        "so KRAGRACE_COM1=" +
                        c.setting + " is not connected\n"),
              std::string::npos)
        << told;
    EXPECT_EQ(told.find("kragrace: KRAGRACE_COM1=modem cannot be used (unknown endpoint "
                        "\"modem\"); it is ignored, as the drop file does not name COM1\n") !=
                  std::string::npos,
              c.unusable)
        << told;
    EXPECT_EQ(DosLines(install.host.read("INFO.1"))[4], "29") << "the drop file is rewritten";
  }
}

// The README's way of trying a remote caller: krag_host make with --com 1, then krag_host run
// with KRAGRACE_COM1 set, from the folder the reader is in. The caller gets the telnet offers
// and plays; the console mirrors the visit and says nothing of a local one.
TEST(WiredPort, ADropFileNamingCom1ConnectsTheCallerThere) {
  ASSERT_EQ(access(KragraceBinary().c_str(), X_OK), 0) << KragraceBinary();
  struct Case {
    const char* name;
    bool moduleListens;  // else the module connects out to the test's listener
  };
  for (const Case& c : {Case{"the module listens", true}, Case{"the module connects out", false}}) {
    SCOPED_TRACE(c.name);
    Installation install(1);
    ASSERT_TRUE(install.ready);
    const LoopbackPort listener(true);
    ASSERT_GT(listener.port, 0);
    const std::string setting = c.moduleListens
                                    ? "listen:127.0.0.1:0,telnet"
                                    : "tcp:127.0.0.1:" + std::to_string(listener.port) + ",telnet";
    TerminalProgram run({BinaryDir() + "/tools/krag_host", "run", install.host.path(), "--kragrace",
                         install.program},
                        {.environment = {"KRAGRACE_COM1=" + setting}});
    ASSERT_TRUE(run.started());
    int fd = -1;
    if (c.moduleListens) {
      ASSERT_TRUE(run.WaitOutput(ListenerAnnounced)) << run.output();
      const std::string& out = run.output();
      const std::size_t at = out.find("on 127.0.0.1:") + 13;
      fd = ConnectLoopback(std::atoi(out.c_str() + at), 0);
    } else {
      pollfd p{listener.fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 15000), 1) << run.output();
      fd = accept(listener.fd, nullptr, nullptr);
    }
    ASSERT_GE(fd, 0);
    CallerLine caller(fd);  // no telnet client of its own: the offers stay in what it received
    ASSERT_TRUE(caller.Expect("Press any key")) << caller.received();
    EXPECT_NE(caller.received().find("\xFF\xFB\x01"), std::string::npos) << "WILL ECHO";
    EXPECT_NE(caller.received().find("\xFF\xFB\x03"), std::string::npos) << "WILL SGA";
    caller.Type(" ");
    ASSERT_TRUE(caller.Expect("Where Do You Want To Go Today?")) << caller.received();
    ASSERT_TRUE(run.WaitOutput(ScreenShowed("Where Do You Want To Go Today?")))
        << "the console mirrors the caller's screens";
    caller.Type("t");
    EXPECT_EQ(run.Wait(), 0);
    caller.Close();

    EXPECT_FALSE(SysopScreenShowed(run.output(), "local visit"));
    EXPECT_EQ(AfterTheScreen(run.output()).find("kragrace:"), std::string::npos);
    const std::vector<std::string> drop = DosLines(install.host.read("INFO.1"));
    ASSERT_EQ(drop.size(), 14u);
    EXPECT_EQ(drop[4], "29") << "the drop file is rewritten in the host folder";
    EXPECT_EQ(drop[8], "1");
  }
}

}  // namespace
