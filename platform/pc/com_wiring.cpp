#include "platform/pc/com_wiring.h"

#include <cstdio>
#include <cstdlib>

#include "platform/host/console.h"
#include "platform/host/endpoints.h"
#include "platform/host/program.h"
#include "platform/host/signals.h"
#include "platform/pc/com_ports.h"
#include "platform/pc/fossil.h"
#include "platform/pc/machine.h"
#include "platform/pc/uart16550.h"
#include "platform/pc/video.h"

namespace {

static_assert(kComSettingPorts == kComPortCount);

constexpr UartVariant kUartOfKind[] = {UartVariant::Uart8250B, UartVariant::Uart16450,
                                       UartVariant::Uart16550, UartVariant::Uart16550A};

// A line on the local screen, and on standard error when nobody sees that screen yet.
void Announce(const std::string& line) {
  for (char c : line) VideoWriteChar(uint8_t(c));
  VideoWriteChar('\r');
  VideoWriteChar('\n');
  std::fprintf(stderr, "%s\r\n", line.c_str());
  std::fflush(stderr);
}

// Start-up cannot go on: the sysop is told which setting to change and how it is written.
[[noreturn]] void StartupFails(int code, const std::string& message) {
  ProgramTellSysop("kragrace: " + message + "; " + ComSettingForms());
  ProgramExit(code);
}

Wire* OpenEndpoint(const ComSetting& s, std::string& error) {
  const EndpointWait wait{Announce, ComWaitGivesUp};
  switch (s.endpoint) {
    case WireEndpoint::Stdio:
      return WireOpenStdio(error);
    case WireEndpoint::Fd:
      return WireOpenFd(s.fd, error);
    case WireEndpoint::Tcp:
      return WireOpenTcp(s.host, s.port, wait, error);
    case WireEndpoint::Listen:
      return WireOpenListen(s.host, s.port, wait, error);
    case WireEndpoint::Pty:
      return WireOpenPty(wait, error);
    case WireEndpoint::Memory:
      break;
  }
  error = "no such endpoint";
  return nullptr;
}

void CloseWiresAtExit() {
  MachineReset();
}

// Connects COM port s.comIndex to the endpoint of its setting: a UART at the port's
// address, and a FOSSIL driver for it unless the setting says nofossil.
void Connect(const ComSetting& s, const std::string& setting) {
  std::string error;
  Wire* wire = OpenEndpoint(s, error);
  if (wire == nullptr) {
    // Ended while it waited for a caller or a connection: the host asked for it (SIGTERM)
    // or hung up (SIGHUP); no setting is wrong.
    if (SignalTerminateRequested() || MachineHangUpSeen()) {
      ProgramTellSysop("kragrace: " + setting + ": " + error);
      ProgramExit(0);
    }
    StartupFails(kExitEndpointUnusable, setting + " cannot be used: " + error);
  }
  WireSetTelnet(wire, s.telnet);
  WireSetUtf8(wire, s.utf8);

  const Bios& bios = MachineCurrent().bios;
  const bool ps2 = ComPs2Model(bios.model, bios.submodel);
  ComPortWiring hw = kComPortWiring[s.comIndex];
  if (ps2 && s.comIndex == 2) hw = kPs2Com3;
  if (ps2 && s.comIndex == 3) hw = kPs2Com4;
  UartConfig uart;
  uart.base = hw.base;
  uart.irq = hw.irq;
  uart.variant = kUartOfKind[int(s.uart)];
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
  SignalsInstall();
  ComSettingsGiven& settings = MachineCurrent().comSettings;
  settings = ReadComSettings();
  if (settings.any) RegisterExitHandler(CloseWiresAtExit);
  return settings.any;
}

std::vector<std::string> ConnectComPort(uint8_t comNumber) {
  ComSettingsGiven& settings = MachineCurrent().comSettings;
  std::vector<std::string> unconnected;
  for (int n = 1; n <= kComSettingPorts; ++n) {
    const GivenComSetting& g = settings.given[n - 1];
    if (g.text.empty() || n == comNumber) continue;
    const std::string setting = ComSettingName(n) + "=" + g.text;
    unconnected.push_back(setting);
    if (!g.usable)
      ProgramTellSysop("kragrace: " + setting + " cannot be used (" + g.error +
                       "); it is ignored, as the drop file does not name COM" + std::to_string(n));
  }
  bool stdioTaken = false;
  if (comNumber >= 1 && comNumber <= kComSettingPorts &&
      !settings.given[comNumber - 1].text.empty()) {
    const GivenComSetting& g = settings.given[comNumber - 1];
    const std::string setting = ComSettingName(comNumber) + "=" + g.text;
    if (!g.usable) StartupFails(kExitComSettingUnusable, setting + " cannot be used: " + g.error);
    Connect(g.setting, setting);
    stdioTaken = g.setting.endpoint == WireEndpoint::Stdio;
  }
  // The console waited for this connection when any port had a setting.
  const bool consoleWaits = settings.any;
  settings = ComSettingsGiven{};
  if (consoleWaits) ConsoleStart(stdioTaken);
  return unconnected;
}

std::string ComPortTrouble(uint8_t comIndex, bool fossil, uint16_t result) {
  const int n = comIndex + 1;
  const std::string name = ComSettingName(n);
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

bool ComWaitGivesUp() {
  MachinePump();  // takes in a SIGHUP
  return SignalTerminateRequested() || MachineHangUpSeen();
}
