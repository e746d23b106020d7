#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/wire.h"
#include "platform/pc/uart16550.h"

// A COM port's hardware setting, KRAGRACE_COM<n>: an endpoint and options, for example
// "listen:127.0.0.1:2323,telnet" or "fd:5,baud=2400,uart=16450,nofossil".
//
//   stdio | fd:N | tcp:HOST:PORT | listen:HOST:PORT | pty
//   options: telnet, utf8, baud=N, nopace, uart=8250b|16450|16550|16550a, nofossil
//
// HOST may be an IPv6 address in brackets.

constexpr int kComSettingPorts = 8;

struct ComSetting {
  uint8_t comIndex = 0;  // 0 = COM1
  WireEndpoint endpoint = WireEndpoint::Stdio;
  int fd = -1;
  std::string host, port;
  bool telnet = false, utf8 = false, nopace = false, nofossil = false;
  int32_t baud = 38400;
  UartVariant uart = UartVariant::Uart16550A;
};

// Reads one setting; false with a message for the sysop when it cannot be used.
bool ParseComSetting(const std::string& text, ComSetting& setting, std::string& error);

// Connects the caller's COM port once the drop file names it (comNumber 1 to 8; 0 for a
// visit at the console connects nothing). Only that port's setting, as MachineStartup read
// it, is opened: a listen: or pty waits for the caller here, stdio takes standard input and
// output. A setting or connection that cannot be used ends the program (exit codes 70 and
// 71, a line for the sysop); an unusable setting of another port is ignored with a warning
// line. The console, when MachineStartup held it back, then takes the terminal unless the
// caller is on standard input and output. Returns the settings left unconnected, each as
// KRAGRACE_COM<n>=value.
std::vector<std::string> ConnectComPort(uint8_t comNumber);

// The forms a setting takes, as told to the sysop.
std::string ComSettingForms();

// Why COM port comIndex (0 = COM1) could not be opened with the driver the drop file asks
// for, as told by its setting in the environment: the clause of a line for the sysop that
// names the setting to change. result is the port interface's result word.
std::string ComPortTrouble(uint8_t comIndex, bool fossil, uint16_t result);
