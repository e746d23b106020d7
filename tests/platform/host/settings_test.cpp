/*
 * Parses COM setting strings, an endpoint followed by comma-separated options, and checks both
 * outcomes. Accepted texts are compared field by field with the parsed ComSetting, including the
 * defaults for whatever the text omits. Rejected texts must return false and leave a message
 * naming the problem.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/host/com_settings.h"

namespace {

TEST(ComSettingTest, ReadsEndpointsAndOptions) {
  struct Case {
    const char* text;
    WireEndpoint endpoint;
    std::string host, port;
    int fd;
    bool telnet, utf8, nopace, nofossil;
    int32_t baud;
    ComUartKind uart;
  };
  // Omitted parts show the defaults: descriptor -1, 38400 baud and a 16550A. The brackets around
  // an IPv6 host are stripped, so "[::1]:4000" gives host "::1" and port "4000", and the PTY row
  // shows that capitals are accepted in endpoint and option names.
  const Case cases[] = {
      {"stdio", WireEndpoint::Stdio, "", "", -1, false, false, false, false, 38400,
       ComUartKind::Uart16550A},
      {"listen:127.0.0.1:2323,telnet", WireEndpoint::Listen, "127.0.0.1", "2323", -1, true, false,
       false, false, 38400, ComUartKind::Uart16550A},
      {"fd:5,baud=2400,uart=16450,nofossil", WireEndpoint::Fd, "", "", 5, false, false, false, true,
       2400, ComUartKind::Uart16450},
      {"tcp:[::1]:4000,utf8,nopace,uart=8250B", WireEndpoint::Tcp, "::1", "4000", -1, false, true,
       true, false, 38400, ComUartKind::Uart8250B},
      {"PTY,Telnet,baud=115200,uart=16550", WireEndpoint::Pty, "", "", -1, true, false, false,
       false, 115200, ComUartKind::Uart16550},
  };
  for (const Case& c : cases) {
    ComSetting s;
    std::string error;
    // Stops at the first text that fails to parse, since comparing its fields would say nothing.
    ASSERT_TRUE(ParseComSetting(c.text, s, error)) << c.text << ": " << error;
    EXPECT_EQ(s.endpoint, c.endpoint) << c.text;
    EXPECT_EQ(s.host, c.host) << c.text;
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.fd, c.fd) << c.text;
    EXPECT_EQ(s.telnet, c.telnet) << c.text;
    EXPECT_EQ(s.utf8, c.utf8) << c.text;
    EXPECT_EQ(s.nopace, c.nopace) << c.text;
    EXPECT_EQ(s.nofossil, c.nofossil) << c.text;
    EXPECT_EQ(s.baud, c.baud) << c.text;
    EXPECT_EQ(s.uart, c.uart) << c.text;
  }
}

TEST(ComSettingTest, RejectsWhatCannotBeUsedWithAMessageThatSaysWhy) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Port 99999 is above the 16-bit limit of 65535, and "listen::2323" has an empty host. A UART
  // divides 115200 by a whole number: 2400 is 115200 / 48, but 56000 would need about 2.06. A
  // trailing comma counts as an option with an empty name.
  const Case cases[] = {
      {"serial", "unknown endpoint \"serial\""},
      {"", "unknown endpoint"},
      {"fd:", "needs a descriptor number"},
      {"fd:x1", "needs a descriptor number"},
      {"tcp:localhost", "needs HOST:PORT"},
      {"listen::2323", "needs HOST:PORT"},
      {"listen:127.0.0.1:99999", "needs HOST:PORT"},
      {"stdio,telnett", "unknown option \"telnett\""},
      {"stdio,baud=56000", "not a speed a UART can run at"},
      {"stdio,baud=", "not a speed"},
      {"stdio,uart=16550b", "not a UART kind"},
      {"stdio,", "unknown option \"\""},
  };
  for (const Case& c : cases) {
    ComSetting s;
    std::string error;
    EXPECT_FALSE(ParseComSetting(c.text, s, error)) << c.text;
    // Only a fragment is matched, so the wording around it may change freely.
    EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " gave: " << error;
  }
}

}  // namespace
