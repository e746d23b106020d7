/*
 * Turns a COM port's setting text into a ComSetting. The text is split at commas; the first part
 * must be an endpoint, and the rest are options applied in order, so a later baud or uart replaces
 * an earlier one. Parsing stops at the first part that fails, with a message in error and the
 * setting partly filled. ReadComSettings does this for each port's environment variable and keeps
 * the outcome per port, so one failure does not stop the others from being read.
 */
#include "platform/host/com_settings.h"

#include <cstdlib>

namespace {

constexpr char kKnownOptions[] =
    "telnet, utf8, baud=N, nopace, uart=8250b|16450|16550|16550a, nofossil";
constexpr int32_t kUartClock = 115200;

struct VariantName {
  const char* name;
  ComUartKind variant;
};
constexpr VariantName kVariants[] = {{"8250b", ComUartKind::Uart8250B},
                                     {"16450", ComUartKind::Uart16450},
                                     {"16550", ComUartKind::Uart16550},
                                     {"16550a", ComUartKind::Uart16550A}};

// Keeps empty parts and returns at least one, so parts[0] exists even for empty text. "pty," gives
// "pty" and "", and the empty option is then refused as unknown.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  parts.push_back(part);
  return parts;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Signs and spaces fail, as only digits pass. Nine digits at most keep the value within a 32-bit
// long.
bool ParseNumber(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  value = std::strtol(text.c_str(), nullptr, 10);
  return value >= low && value <= high;
}

// HOST:PORT, the host possibly an IPv6 address in brackets.
bool ParseHostPort(const std::string& text, std::string& host, std::string& port) {
  std::string::size_type colon;
  if (!text.empty() && text[0] == '[') {
    // For "[::1]:23" close is 4, so the host is the three characters "::1" and the port starts
    // after the colon at 5.
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
  }
  port = text.substr(colon + 1);
  // Needed only for the range check; the port is handed on as text.
  long number;
  return !host.empty() && ParseNumber(port, 0, 65535, number);
}

bool ParseEndpoint(const std::string& text, ComSetting& s, std::string& error) {
  const std::string lower = Lower(text);
  const auto colon = text.find(':');
  // With no colon, npos makes kind the whole text. Kind ignores case, while rest is cut from the
  // original text so that a host keeps its spelling.
  const std::string kind = lower.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (kind == "stdio" && colon == std::string::npos) {
    s.endpoint = WireEndpoint::Stdio;
    return true;
  }
  if (kind == "pty" && colon == std::string::npos) {
    s.endpoint = WireEndpoint::Pty;
    return true;
  }
  if (kind == "fd" && colon != std::string::npos) {
    long fd;
    if (!ParseNumber(rest, 0, 65535, fd)) {
      error = "\"" + text + "\" needs a descriptor number, as in fd:5";
      return false;
    }
    s.endpoint = WireEndpoint::Fd;
    s.fd = int(fd);
    return true;
  }
  if ((kind == "tcp" || kind == "listen") && colon != std::string::npos) {
    if (!ParseHostPort(rest, s.host, s.port)) {
      error = "\"" + text + "\" needs HOST:PORT, as in " + kind + ":127.0.0.1:2323";
      return false;
    }
    s.endpoint = kind == "tcp" ? WireEndpoint::Tcp : WireEndpoint::Listen;
    return true;
  }
  error = "unknown endpoint \"" + text + "\"";
  return false;
}

bool ParseOption(const std::string& text, ComSetting& s, std::string& error) {
  const std::string option = Lower(text);
  if (option == "telnet") {
    s.telnet = true;
  } else if (option == "utf8") {
    s.utf8 = true;
  } else if (option == "nopace") {
    s.nopace = true;
  } else if (option == "nofossil") {
    s.nofossil = true;
  } else if (option.rfind("baud=", 0) == 0) {
    // The range check runs first, so the remainder is never taken with zero. The lower limit 2
    // gives divisor 57600; a speed of 1 would need 115200, more than a 16-bit divisor holds.
    long baud;
    // The UART divides 115200 by a whole divisor, so only its quotients are speeds.
    if (!ParseNumber(option.substr(5), 2, kUartClock, baud) || kUartClock % baud != 0) {
      error = "\"" + text + "\" is not a speed a UART can run at (115200 divided by a whole " +
              "number, as in baud=2400 or baud=38400)";
      return false;
    }
    s.baud = int32_t(baud);
  } else if (option.rfind("uart=", 0) == 0) {
    for (const VariantName& v : kVariants) {
      // The whole name must match, so "16550" does not also select "16550a".
      if (option.substr(5) == v.name) {
        s.uart = v.variant;
        return true;
      }
    }
    error = "\"" + text + "\" is not a UART kind (8250b, 16450, 16550 or 16550a)";
    return false;
  } else {
    error = "unknown option \"" + text + "\"";
    return false;
  }
  return true;
}

}  // namespace

// Starts from the defaults, so nothing of an earlier call survives. On success error is left as it
// was.
bool ParseComSetting(const std::string& text, ComSetting& setting, std::string& error) {
  setting = ComSetting{};
  const std::vector<std::string> parts = Split(text, ',');
  if (!ParseEndpoint(parts[0], setting, error)) return false;
  for (size_t i = 1; i < parts.size(); ++i)
    if (!ParseOption(parts[i], setting, error)) return false;
  return true;
}

std::string ComSettingForms() {
  return std::string(
             "a KRAGRACE_COM<n> setting (n = 1 to 8) is an endpoint (stdio, fd:N, "
             "tcp:HOST:PORT, listen:HOST:PORT or pty) and options after commas (") +
         kKnownOptions + "), as in KRAGRACE_COM1=fd:3,telnet";
}

std::string ComSettingName(int comNumber) {
  return "KRAGRACE_COM" + std::to_string(comNumber);
}

ComSettingsGiven ReadComSettings() {
  ComSettingsGiven found;
  for (int n = 1; n <= kComSettingPorts; ++n) {
    const char* text = std::getenv(ComSettingName(n).c_str());
    if (text == nullptr || *text == '\0') continue;
    GivenComSetting& g = found.given[n - 1];
    g.text = text;
    g.usable = ParseComSetting(text, g.setting, g.error);
    // Must follow the parse, which resets the setting and with it comIndex.
    g.setting.comIndex = uint8_t(n - 1);
    // Counts a setting that failed to parse as well.
    found.any = true;
  }
  return found;
}
