/*
 * Checks how settings in KRAGRACE_COMn variables become serial hardware. A test sets variables,
 * calls Start, which runs MachineStartup and then ConnectComPort, and probes the result from the
 * program's side: port reads for the UART, interrupt 14h for the FOSSIL driver, ProgramSysopLines
 * for complaints. The variables must be set before Start, and SetUp wipes them, so tests that loop
 * over cases call it again before setting theirs. Socket pairs play the caller's inherited line.
 */
#include "platform/pc/com_wiring.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/clock.h"
#include "platform/host/com_settings.h"
#include "platform/host/program.h"
#include "platform/pc/machine.h"
#include "platform/pc/video.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"

namespace {

class MachineStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings live in the process environment, which outlasts a test, so whatever the shell or an
    // earlier case left would otherwise plug in ports here.
    for (int n = 1; n <= 8; ++n) unsetenv(("KRAGRACE_COM" + std::to_string(n)).c_str());
    ProgramReset();
    UseVirtualClock(0);
    MachineReset(TestBoard());
    VideoReset();
    InstallExitTrap();
  }
  void TearDown() override {
    for (int n = 1; n <= 8; ++n) unsetenv(("KRAGRACE_COM" + std::to_string(n)).c_str());
    MachineReset(TestBoard());
    ProgramReset();
  }

  // Runs MachineStartup, then connects the port a drop file names (0: a local visit); -2
  // when both returned, else the exit code.
  int Start(uint8_t comNumber, std::vector<std::string>* unconnected = nullptr,
            bool* consoleWaits = nullptr) {
    // With the exit trap from SetUp in place, a start-up that ends the program arrives here as a
    // ProgramEnded exception. The out parameters then keep what the caller put in them, except
    // that consoleWaits is already written if ConnectComPort was the one that ended.
    try {
      const bool waits = MachineStartup();
      if (consoleWaits) *consoleWaits = waits;
      const std::vector<std::string> left = ConnectComPort(comNumber);
      if (unconnected) *unconnected = left;
      return -2;
    } catch (const ProgramEnded& ended) {
      return ended.code;
    }
  }
};

// The descriptors of this process that are sockets.
int OpenSockets() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // readlink adds no terminator, so the length it returns bounds the string; for a closed
    // descriptor it returns -1 and the number is skipped. A socket's link reads like
    // socket:[12345].
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, std::size_t(n)).rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// Ports count from 0, so 0 is COM1 and 1 is COM2. Function 04h is the initialise call, not a mere
// query: where a driver is present it is also activated, and 1954h in AX is its signature.
bool FossilAnswers(uint16_t port) {
  Registers r;
  r.setAh(0x04);
  r.dx = port;
  Intr(0x14, r);
  return r.ax == 0x1954;
}

TEST_F(MachineStartupTest, NoSettingMeansNoPorts) {
  bool waits = true;
  EXPECT_EQ(Start(1, nullptr, &waits), -2);
  EXPECT_FALSE(waits) << "the console need not wait for a line";
  EXPECT_EQ(Inp(0x3FD), 0xFF);  // nothing at COM1's address
  EXPECT_FALSE(FossilAnswers(0));
}

TEST_F(MachineStartupTest, ABadSettingOfTheCallersPortEndsStartUpWithItsCodeAndALineNamingIt) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> variables;
    uint8_t comNumber;
    int code;
    const char* told;
  };
  const Case cases[] = {
      {{{"KRAGRACE_COM2", "modem"}},
       2,
       kExitComSettingUnusable,
       "KRAGRACE_COM2=modem cannot be used: unknown endpoint"},
      {{{"KRAGRACE_COM1", "fd:977"}},
       1,
       kExitEndpointUnusable,
       "KRAGRACE_COM1=fd:977 cannot be used: fd:977 is not an open descriptor"},
  };
  for (const Case& c : cases) {
    // The fixture already ran this once; running it again drops the previous case's variable and
    // sysop line, without which the check for exactly one line would count both.
    SetUp();
    for (const auto& [variable, value] : c.variables) setenv(variable, value, 1);
    EXPECT_EQ(Start(c.comNumber), c.code) << c.told;
    ASSERT_EQ(ProgramSysopLines().size(), 1u) << c.told;
    const std::string& line = ProgramSysopLines()[0];
    EXPECT_NE(line.find(c.told), std::string::npos) << line;
    EXPECT_NE(line.find(ComSettingForms()), std::string::npos) << line;
  }
}

// Only the port the drop file names is connected: the others stay unplugged, a listener
// among them never opens its socket, and a setting that cannot be used stops nothing.
TEST_F(MachineStartupTest, OnlyTheDropFilesPortIsConnected) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const std::string inherited = "fd:" + std::to_string(sv[0]);
  struct Case {
    const char* name;
    uint8_t comNumber;
    bool com2Wired;
    std::vector<std::string> unconnected;
  };
  const Case cases[] = {
      {"a visit at the console",
       0,
       false,
       {"KRAGRACE_COM1=listen:127.0.0.1:0", "KRAGRACE_COM2=" + inherited, "KRAGRACE_COM3=modem",
        "KRAGRACE_COM4=stdio"}},
      {"a caller on COM2",
       2,
       true,
       {"KRAGRACE_COM1=listen:127.0.0.1:0", "KRAGRACE_COM3=modem", "KRAGRACE_COM4=stdio"}},
      {"a caller on COM5, which has no setting",
       5,
       false,
       {"KRAGRACE_COM1=listen:127.0.0.1:0", "KRAGRACE_COM2=" + inherited, "KRAGRACE_COM3=modem",
        "KRAGRACE_COM4=stdio"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    setenv("KRAGRACE_COM1", "listen:127.0.0.1:0", 1);
    setenv("KRAGRACE_COM2", inherited.c_str(), 1);
    setenv("KRAGRACE_COM3", "modem", 1);
    setenv("KRAGRACE_COM4", "stdio", 1);
    // The pair made above is counted here too, so equality after Start means that the listen
    // setting on COM1 opened nothing.
    const int socketsBefore = OpenSockets();
    std::vector<std::string> unconnected;
    bool waits = false;
    ASSERT_EQ(Start(c.comNumber, &unconnected, &waits), -2);
    EXPECT_TRUE(waits) << "the console waits until the caller's line is connected";
    EXPECT_EQ(unconnected, c.unconnected);
    EXPECT_EQ(OpenSockets(), socketsBefore) << "no listening socket";
    EXPECT_EQ(ScreenText().find("Waiting for a caller"), std::string::npos) << ScreenText();
    EXPECT_EQ(Inp(0x3FD), 0xFF) << "nothing at COM1's address";
    EXPECT_EQ(Inp(0x3EA), 0xFF) << "nothing at COM3's address";
    EXPECT_EQ(Inp(0x2EE), 0xFF) << "nothing at COM4's address";
    // An address with no chip reads FFh. 2FEh is COM2's modem status, 2F8h + 6, so another value
    // shows that a UART is there.
    EXPECT_EQ(Inp(0x2FE) != 0xFF, c.com2Wired);
    EXPECT_EQ(FossilAnswers(1), c.com2Wired);
    EXPECT_FALSE(FossilAnswers(0));
    ASSERT_EQ(ProgramSysopLines().size(), 1u);
    EXPECT_NE(ProgramSysopLines()[0].find("KRAGRACE_COM3=modem cannot be used (unknown endpoint "
                                          "\"modem\"); it is ignored, as the drop file does not "
                                          "name COM3"),
              std::string::npos)
        << ProgramSysopLines()[0];
    MachineReset(TestBoard());
  }
  close(sv[0]);
  close(sv[1]);
}

TEST_F(MachineStartupTest, AnInheritedSocketGetsAUartAndAFossilDriver) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  setenv("KRAGRACE_COM2", ("fd:" + std::to_string(sv[0]) + ",baud=2400,uart=8250b").c_str(), 1);
  ASSERT_EQ(Start(2), -2);
  // Bit 7 of the line control register turns 2F8h into the divisor's low byte: 115200 / 2400 = 48,
  // which fits in that one byte. Writing 03h afterwards turns it back into the data register.
  Outp(0x2FB, 0x83);
  EXPECT_EQ(Inp(0x2F8), 48);  // 2400 baud
  Outp(0x2FB, 0x03);
  Outp(0x2FF, 0x12);
  EXPECT_EQ(Inp(0x2FF), 0xFF);  // an 8250B has no scratch register
  EXPECT_EQ(Inp(0x2FE) & 0x80, 0x80);
  EXPECT_TRUE(FossilAnswers(1));
  EXPECT_FALSE(FossilAnswers(0));  // COM1 has nothing plugged in
  MachineReset(TestBoard());
  close(sv[0]);
  close(sv[1]);
}

TEST_F(MachineStartupTest, NoFossilLeavesOnlyTheUart) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  setenv("KRAGRACE_COM1", ("fd:" + std::to_string(sv[0]) + ",nofossil").c_str(), 1);
  ASSERT_EQ(Start(1), -2);
  // Bits 5 and 6 of the line status: the transmitter's holding register and its shift register are
  // both empty.
  EXPECT_EQ(Inp(0x3FD) & 0x60, 0x60);
  EXPECT_FALSE(FossilAnswers(0));
  MachineReset(TestBoard());
  close(sv[0]);
  close(sv[1]);
}

}  // namespace
