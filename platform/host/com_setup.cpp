#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/host/com_settings.h"
#include "platform/host/console.h"
#include "platform/host/endpoints.h"
#include "platform/host/program.h"
#include "platform/pc/com_ports.h"
#include "platform/pc/fossil.h"
#include "platform/pc/machine.h"
#include "platform/pc/uart16550.h"
#include "platform/pc/video.h"

// Building the machine's serial ports from KRAGRACE_COM1..8: the cable and the modem.

namespace {

static_assert(kComSettingPorts == kComPortCount);

// A line on the local screen, and on standard error when nobody sees that screen yet.
void Announce(const std::string& line) {
  for (char c : line) VideoWriteChar(uint8_t(c));
  VideoWriteChar('\r');
  VideoWriteChar('\n');
  std::fprintf(stderr, "%s\r\n", line.c_str());
  std::fflush(stderr);
}

std::string SettingName(int comNumber) {
  return "KRAGRACE_COM" + std::to_string(comNumber);
}

// Start-up cannot go on: the sysop is told which setting to change and how it is written.
[[noreturn]] void StartupFails(int code, const std::string& message) {
  ProgramTellSysop("kragrace: " + message + "; " + ComSettingForms());
  ProgramExit(code);
}

// The machine model as the BIOS reports it: PS/2 models with Micro Channel put COM3 and
// COM4 at 3220h and 3228h.
bool Ps2Addresses() {
  const uint8_t model = PeekByte(0xF000, 0xFFFE);
  if (model > 0xFC) return false;
  Registers regs;
  regs.setAh(0xC0);
  Intr(0x15, regs);
  if (regs.carry || (regs.es == 0 && regs.bx == 0)) return false;
  const uint8_t tableModel = PeekByte(regs.es, uint16_t(regs.bx + 2));
  const uint8_t submodel = PeekByte(regs.es, uint16_t(regs.bx + 3));
  if (submodel & 0x80) return false;
  return tableModel < 0xFC || (tableModel == 0xFC && submodel > 3);
}

Wire* OpenEndpoint(const ComSetting& s, std::string& error) {
  switch (s.endpoint) {
    case WireEndpoint::Stdio:
      return WireOpenStdio(error);
    case WireEndpoint::Fd:
      return WireOpenFd(s.fd, error);
    case WireEndpoint::Tcp:
      return WireOpenTcp(s.host, s.port, error);
    case WireEndpoint::Listen:
      return WireOpenListen(s.host, s.port, Announce, error);
    case WireEndpoint::Pty:
      return WireOpenPty(Announce, error);
    case WireEndpoint::Memory:
      break;
  }
  error = "no such endpoint";
  return nullptr;
}

void CloseWiresAtExit() {
  MachineReset();
}

// A KRAGRACE_COM<n> setting as found at start-up. Only the port the drop file names is
// connected: the others are cables left unplugged, never opened, and one of them that
// cannot be used stops nothing.
struct GivenSetting {
  std::string text;  // empty: not set
  bool usable = false;
  ComSetting setting;
  std::string error;
};

struct ComWiring {
  GivenSetting given[kComSettingPorts];
  bool consoleWaits = false;  // the console starts once the caller's port is connected
};

ComWiring wiring;

// Connects COM port s.comIndex to the endpoint of its setting: a UART at the port's
// address, and a FOSSIL driver for it unless the setting says nofossil.
void Connect(const ComSetting& s, const std::string& setting) {
  std::string error;
  Wire* wire = OpenEndpoint(s, error);
  if (wire == nullptr) {
    // Ended while it waited for a caller or a connection: the host asked for it (SIGTERM)
    // or hung up (SIGHUP); no setting is wrong.
    if (MachineTerminateRequested() || MachineHangUpSeen()) {
      ProgramTellSysop("kragrace: " + setting + ": " + error);
      ProgramExit(0);
    }
    StartupFails(kExitEndpointUnusable, setting + " cannot be used: " + error);
  }
  WireSetTelnet(wire, s.telnet);
  WireSetUtf8(wire, s.utf8);

  const bool ps2 = Ps2Addresses();
  ComPortWiring hw = kComPortWiring[s.comIndex];
  if (ps2 && s.comIndex == 2) hw = kPs2Com3;
  if (ps2 && s.comIndex == 3) hw = kPs2Com4;
  UartConfig uart;
  uart.base = hw.base;
  uart.irq = hw.irq;
  uart.variant = s.uart;
  uart.baud = s.baud;
  uart.nopace = s.nopace;
  if (!s.nofossil) {
    FossilConfig fossil;
    fossil.port = s.comIndex;
    fossil.baud = s.baud;
    fossil.nopace = s.nopace;
    FossilAttach(fossil, WireRetain(wire));
  }
  UartAttach(uart, wire);
}

}  // namespace

bool MachineStartup() {
  MachineInstallSignals();
  wiring = ComWiring{};
  for (int n = 1; n <= kComSettingPorts; ++n) {
    const char* text = std::getenv(SettingName(n).c_str());
    if (text == nullptr || *text == '\0') continue;
    GivenSetting& g = wiring.given[n - 1];
    g.text = text;
    g.usable = ParseComSetting(text, g.setting, g.error);
    g.setting.comIndex = uint8_t(n - 1);
    wiring.consoleWaits = true;
  }
  if (wiring.consoleWaits) RegisterExitHandler(CloseWiresAtExit);
  return wiring.consoleWaits;
}

std::vector<std::string> ConnectComPort(uint8_t comNumber) {
  std::vector<std::string> unconnected;
  for (int n = 1; n <= kComSettingPorts; ++n) {
    const GivenSetting& g = wiring.given[n - 1];
    if (g.text.empty() || n == comNumber) continue;
    const std::string setting = SettingName(n) + "=" + g.text;
    unconnected.push_back(setting);
    if (!g.usable)
      ProgramTellSysop("kragrace: " + setting + " cannot be used (" + g.error +
                       "); it is ignored, as the drop file does not name COM" + std::to_string(n));
  }
  bool stdioTaken = false;
  if (comNumber >= 1 && comNumber <= kComSettingPorts &&
      !wiring.given[comNumber - 1].text.empty()) {
    const GivenSetting& g = wiring.given[comNumber - 1];
    const std::string setting = SettingName(comNumber) + "=" + g.text;
    if (!g.usable) StartupFails(kExitComSettingUnusable, setting + " cannot be used: " + g.error);
    Connect(g.setting, setting);
    stdioTaken = g.setting.endpoint == WireEndpoint::Stdio;
  }
  const bool consoleWaits = wiring.consoleWaits;
  wiring = ComWiring{};
  if (consoleWaits) ConsoleStart(stdioTaken);
  return unconnected;
}

std::string ComPortTrouble(uint8_t comIndex, bool fossil, uint16_t result) {
  const int n = comIndex + 1;
  const std::string name = SettingName(n);
  const char* text = std::getenv(name.c_str());
  if (text == nullptr || *text == '\0')
    return name + " is not set, so nothing is connected to COM" + std::to_string(n) + "; " +
           ComSettingForms();
  const std::string setting = name + "=" + text;
  ComSetting s;
  std::string error;
  if (fossil && ParseComSetting(text, s, error) && s.nofossil)
    return setting + " leaves out the FOSSIL driver (nofossil) that the drop file asks for " +
           "(FOSSIL on line 12); take nofossil out of the setting, or have the host write " +
           "INTERNAL there";
  return "COM" + std::to_string(n) + " did not open with " + setting + " (port result " +
         std::to_string(result) + ")";
}
