#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/wire.h"

// A COM port's hardware setting, KRAGRACE_COM<n>: an endpoint and options, for example
// "listen:127.0.0.1:2323,telnet" or "fd:5,baud=2400,uart=16450,nofossil".
//
//   stdio | fd:N | tcp:HOST:PORT | listen:HOST:PORT | pty
//   options: telnet, utf8, baud=N, nopace, uart=8250b|16450|16550|16550a, nofossil
//
// HOST may be an IPv6 address in brackets.

constexpr int kComSettingPorts = 8;

// The UART a setting asks for.
enum class ComUartKind : uint8_t { Uart8250B, Uart16450, Uart16550, Uart16550A };

struct ComSetting {
  uint8_t comIndex = 0;  // 0 = COM1
  WireEndpoint endpoint = WireEndpoint::Stdio;
  int fd = -1;
  std::string host, port;
  bool telnet = false, utf8 = false, nopace = false, nofossil = false;
  int32_t baud = 38400;
  ComUartKind uart = ComUartKind::Uart16550A;
};

// Reads one setting; false with a message for the sysop when it cannot be used.
bool ParseComSetting(const std::string& text, ComSetting& setting, std::string& error);

// A KRAGRACE_COM<n> setting as found at start-up. Only the port the drop file names is
// connected: the others are cables left unplugged, never opened, and one of them that
// cannot be used stops nothing.
struct GivenComSetting {
  std::string text;  // empty: not set
  bool usable = false;
  ComSetting setting;
  std::string error;
};

// The settings of KRAGRACE_COM1 to KRAGRACE_COM8 as the environment gives them (given[0] is
// COM1's), each read; any: at least one is set.
struct ComSettingsGiven {
  GivenComSetting given[kComSettingPorts];
  bool any = false;
};
ComSettingsGiven ReadComSettings();

// The name of COM port comNumber's setting (1: KRAGRACE_COM1).
std::string ComSettingName(int comNumber);

// The forms a setting takes, as told to the sysop.
std::string ComSettingForms();
