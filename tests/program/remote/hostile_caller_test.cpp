#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/remote_rig.h"

// Callers who send garbage: a megabyte of random bytes, escape sequences, telnet command
// storms and UTF-8 pieces without a line end, at every kind of prompt. The module keeps
// answering the sysop's console while the flood comes in, keeps every text inside its
// field, and nothing a caller types reaches another caller's screen as a control sequence.

namespace {

constexpr std::size_t kFloodBytes = 1024 * 1024;
constexpr char kF10[] = "\x1b[21~";

// What a hostile caller sends, without CR (no line ever ends) and without the keys the
// prompt acts on (in either case), so the module stays at the prompt.
std::string Flood(std::size_t n, const std::string& promptKeys, unsigned state) {
  std::mt19937 random(state);
  const auto pick = [&random](std::size_t count) { return std::size_t(random() % count); };
  const std::string finals = "ABCDHJKmfnsuhlZ";
  std::string flood;
  while (flood.size() < n) {
    switch (pick(5)) {
      case 0:  // random bytes
        for (std::size_t i = pick(64) + 1; i > 0; --i) flood += char(random());
        break;
      case 1:  // a control sequence, sometimes with far too many or too long parameters
        flood += "\x1b[";
        for (std::size_t i = pick(8); i > 0; --i) flood += std::to_string(random() % 100000) + ";";
        flood += finals[pick(finals.size())];
        break;
      case 2:  // other escapes: a title, a reset, a lone ESC
        flood += pick(2) ? "\x1b]0;owned\x07"
                         : "\x1b"
                           "c\x1b";
        break;
      case 3:  // a telnet command storm
        for (std::size_t i = pick(40) + 1; i > 0; --i) {
          const char verbs[] = {'\xfb', '\xfc', '\xfd', '\xfe', '\xfa', '\xf0', '\xff', '\xf4'};
          flood += '\xff';
          flood += verbs[pick(sizeof verbs)];
          flood += char(random());
        }
        break;
      case 4:  // UTF-8 pieces: arrows, overlong forms, lone continuation bytes
        flood += pick(2) ? "\xe2\x86\x90\xc0\xaf" : "\x80\xbf\xf8\x88\x80\x80\x80";
        break;
    }
  }
  flood.resize(n);
  std::string kept;
  for (char c : flood) {
    const bool key = promptKeys.find(char(std::toupper(uint8_t(c)))) != std::string::npos ||
                     promptKeys.find(char(std::tolower(uint8_t(c)))) != std::string::npos;
    if (c != '\r' && !key) kept += c;
  }
  return kept;
}

// A prompt of the visit, how the caller gets there from the main menu (keys, then the text
// to wait for), and the keys it acts on.
struct PromptCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> reach;
  std::string keys;
};

const std::vector<PromptCase> kPrompts = {
    {"the main menu", {}, "DSGT"},
    {"the stables menu", {{"s", kStablesPrompt}}, "BND"},
    {"a number line (the bet)", {{"d", kBetPrompt}}, ""},
    {"a text line (the epitaph)", {{"g", kGraveyardPrompt}, {"w", kEpitaphPrompt}}, ""},
};

// Sends the flood on its own descriptor, over and over (a caller who never stops), while
// the test watches the module; stops when told to or when the line breaks.
class Flooder {
 public:
  Flooder(int fd, std::string bytes) : fd_(dup(fd)), bytes_(std::move(bytes)) {
    thread_ = std::thread([this] {
      for (std::size_t at = 0; !stop_;) {
        const std::size_t n = std::min<std::size_t>(4096, bytes_.size() - at);
        const ssize_t done = send(fd_, bytes_.data() + at, n, MSG_NOSIGNAL);
        if (done <= 0) break;
        sent_ += std::size_t(done);
        at = (at + std::size_t(done)) % bytes_.size();
      }
    });
  }
  ~Flooder() {
    stop_ = true;
    shutdown(fd_, SHUT_WR);
    thread_.join();
    close(fd_);
  }
  std::size_t sent() const { return sent_; }
  bool WaitSent(std::size_t n, int timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (sent_ < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sent_ >= n;
  }

 private:
  int fd_;
  std::string bytes_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The caller keeps reading what the module sends, as a terminal does.
class Reader {
 public:
  explicit Reader(CallerLine& caller)
      : thread_([this, &caller] {
          while (!stop_ && !caller.ended()) caller.Drain(20);
        }) {}
  ~Reader() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct LineCase {
  const char* com1;
  std::size_t beforeF10;  // flood bytes sent before the sysop presses F10
};

// The caller floods the prompt without end; the sysop's F10 sends the caller back at once.
void FloodAtPrompt(const PromptCase& c, const LineCase& line) {
  SCOPED_TRACE(std::string(c.name) + " on " + line.com1);
  RemoteSite site({.titleArt = "TITLE\r\n"});
  ASSERT_TRUE(site.ready());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ModuleProcess module(site, {.com1 = line.com1, .passFd = pair[1], .console = true});
  close(pair[1]);
  CallerLine caller(pair[0], TelnetClient::Agree);
  ASSERT_TRUE(caller.Expect(kPressAnyKey, nullptr, 30000)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt, nullptr, 30000));
  for (const auto& [keys, prompt] : c.reach) {
    caller.Type(keys);
    ASSERT_TRUE(caller.Expect(prompt, nullptr, 30000)) << caller.received();
  }
  {
    Flooder flooder(pair[0], Flood(kFloodBytes, c.keys, 17));
    Reader reader(caller);
    ASSERT_TRUE(flooder.WaitSent(line.beforeF10, 60000)) << "the module stopped reading";
    module.ConsoleType(kF10);
    const auto pressed = std::chrono::steady_clock::now();
    const int code = module.Wait(20000);
    ASSERT_EQ(code, 0) << "F10 was not acted on during the flood";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(module.endedAt() - pressed);
    EXPECT_LT(took.count(), 5000) << "the console waited for the flood";
  }
  EXPECT_TRUE(site.DropFileRewritten());
}

TEST(HostileCaller, AFloodAtEveryPromptLeavesTheConsoleInCharge) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  // The line takes the flood at its speed (without pacing at the card's highest), the
  // caller's socket holds the rest; the sysop presses F10 once 64 KB have gone out.
  const LineCase lines[] = {{"fd:3,telnet,nopace", 64 * 1024}, {"fd:3,telnet", 64 * 1024}};
  std::vector<std::thread> runs;
  for (const PromptCase& c : kPrompts)
    for (const LineCase& line : lines) runs.emplace_back([c, line] { FloodAtPrompt(c, line); });
  for (std::thread& t : runs) t.join();
}

// The resident memory of a process in kB, from /proc.
long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A client that sends negotiation as fast as it can and reads nothing: the answers it asks
// for are not kept for it without end (they used to grow the module by what was sent).
TEST(HostileCaller, AnOptionStormThatIsNeverReadCostsNoMemory) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  RemoteSite site({.titleArt = "TITLE\r\n"});
  ASSERT_TRUE(site.ready());
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ModuleProcess module(site, {.com1 = "fd:3,telnet", .passFd = pair[1]});
  close(pair[1]);
  std::string storm;
  for (int i = 0; i < 100000; ++i)
    storm += "\xff\xfd\x27\xff\xfb\x18";  // DO NEW-ENVIRON, WILL TTYPE
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = ResidentKb(module.pid());
  std::size_t sent = 0;
  for (int round = 0; round < 100; ++round) {
    const ssize_t n = send(pair[0], storm.data(), storm.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) sent += std::size_t(n);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const long after = ResidentKb(module.pid());
  // Kept answers would take as much room as the storm (three bytes for three).
  const long stormKb = long(sent / 1024);
  EXPECT_GT(stormKb, 2048) << "the module stopped taking the storm";
  EXPECT_LT(after - before, stormKb / 4)
      << sent << " bytes of storm grew the module from " << before << " kB to " << after << " kB";
  close(pair[0]);
}

// Bytes a caller's terminal acts on that a typed epitaph must never carry to other callers:
// escape sequences, 8-bit control codes, form feed, bell, DEL, and in UTF-8 the arrow that
// is ESC's glyph in code page 437.
const std::string kHostileEpitaph = std::string(
                                        "\x1b[2J\x1b]0;owned\x07\x9b"
                                        "31m\x7f\x0c") +
                                    "\xe2\x86\x90[5m\xff\xff\t`4red";

// Every ESC in text starts an SGR sequence of the module's own making.
bool OnlyColourSequences(const std::string& text) {
  for (std::size_t at = text.find('\x1b'); at != std::string::npos;
       at = text.find('\x1b', at + 1)) {
    std::size_t end = at + 1;
    if (end >= text.size() || text[end] != '[') return false;
    while (++end < text.size() && (std::isdigit(uint8_t(text[end])) || text[end] == ';')) {
    }
    if (end >= text.size() || text[end] != 'm') return false;
  }
  return true;
}

// Takes the caller of one process from the title screen to the graveyard and back to town,
// sending the epitaph's bytes as they are at the epitaph prompt (an empty one: no headstone
// is written). Gives what the caller saw of the graveyard menu.
std::string VisitGraveyard(RemoteSite& site, const char* com1, const std::string& epitaph) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return "";
  ModuleProcess module(site, {.com1 = com1, .passFd = pair[1]});
  close(pair[1]);
  CallerLine caller(pair[0], TelnetClient::Agree);
  std::string menu;
  EXPECT_TRUE(caller.Expect(kPressAnyKey, nullptr, 30000));
  caller.Type(" ");
  EXPECT_TRUE(caller.Expect(kMainMenuPrompt));
  caller.Type("g");
  EXPECT_TRUE(caller.Expect(kGraveyardPrompt, &menu));
  if (!epitaph.empty()) {
    caller.Type("w");
    EXPECT_TRUE(caller.Expect(kEpitaphPrompt));
    caller.SendRaw(epitaph + "\r");  // as it comes, IAC and all
    EXPECT_TRUE(caller.Expect(kGraveyardPrompt));
  }
  caller.Type("r");
  EXPECT_TRUE(caller.Expect(kMainMenuPrompt));
  caller.Type("t");
  EXPECT_EQ(module.Wait(), 0);
  return menu;
}

TEST(HostileCaller, AnEpitaphCarriesNoControlCodeToTheNextCaller) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  for (const char* com1 : {"fd:3,telnet,nopace", "fd:3,nopace", "fd:3,telnet,utf8,nopace"}) {
    SCOPED_TRACE(com1);
    RemoteSite site({.titleArt = "TITLE\r\n"});
    ASSERT_TRUE(site.ready());
    VisitGraveyard(site, com1, kHostileEpitaph);
    const std::vector<std::string> stones = site.Headstones();
    ASSERT_EQ(stones.size(), 1u);
    const std::string opening = "`2's tombstone reads, \"`0";
    const std::size_t at = stones[0].find(opening);
    ASSERT_NE(at, std::string::npos) << stones[0];
    const std::string epitaph = stones[0].substr(at + opening.size());
    for (char c : epitaph)
      EXPECT_TRUE(c == '\t' || (c >= 32 && c <= 126)) << "byte " << int(uint8_t(c)) << " stored";
    EXPECT_LE(epitaph.size(), 37u + 3u);  // the epitaph and the closing `2"

    // The next caller's screen: the headstone line holds colour codes, nothing else.
    const std::string menu = VisitGraveyard(site, "fd:3,telnet,nopace", "");
    const std::size_t line = menu.find("s tombstone reads");
    ASSERT_NE(line, std::string::npos) << menu;
    const std::string shown = menu.substr(line, menu.find("\r\n", line) - line);
    EXPECT_TRUE(OnlyColourSequences(shown)) << shown;
    for (char c : shown) {
      const auto b = uint8_t(c);
      EXPECT_TRUE(b == 0x1b || b == '\t' || (b >= 32 && b < 127)) << "byte " << int(b) << " shown";
    }
  }
}

}  // namespace
