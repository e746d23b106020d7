#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/player_record.h"
#include "tests/support/harness.h"

// The built module serving a remote caller as a separate process, the way a BBS runs it:
// a module directory and a host directory, the process with its COM1 cable setting, and
// the caller's end of the line.

// The host tool beside the built module.
std::string HostToolBinary();
// Runs the host tool with arguments (its output thrown away); true when it exited with 0.
bool RunHostTool(const std::vector<std::string>& args);
// True when kragrace and the host tool are built.
bool RemoteProgramsBuilt();

// Naps at the inn a marked record holds: only a visit cut short clears them.
inline constexpr int kMarkedSleepsAtInn = 5;

struct RemoteSiteOptions {
  int player = 0;        // the host tool's sample player 0 has a horse and 12000 gold
  bool fossil = false;   // drop file line 12: FOSSIL or INTERNAL
  int minutes = 60;      // drop file line 5
  std::string titleArt;  // replaces kragrace.ans when not empty
  int com = 1;           // drop file line 9 (0: a visit at the console only)
  bool marked = false;   // the caller's record holds kMarkedSleepsAtInn naps at the inn
};

// A module directory (the built program, its screen files, a kragrace.cfg with 8 lanes)
// and a host directory made by the host tool for a caller on COM1. The drop file is dated
// far back, so that a rewrite shows (DropFileRewritten).
class RemoteSite {
 public:
  explicit RemoteSite(const RemoteSiteOptions& options = {});
  bool ready() const { return ready_; }
  std::string program() const { return module.file("kragrace"); }
  std::string hostDir() const { return host.path() + "/"; }
  int player() const { return options_.player; }

  PlayerRecord Record() const;  // the caller's record in PLAYER.DAT now
  void SetRecord(const PlayerRecord& record) const;
  std::vector<std::string> DropLines() const;  // INFO.1 in the host directory
  bool DropFileRewritten() const;
  // The headstone lines in grave.dat (empty when there is none).
  std::vector<std::string> Headstones() const;

  ScratchDir module;
  ScratchDir host;

 private:
  RemoteSiteOptions options_;
  bool ready_ = false;
};

// How the module's process is started.
struct ModuleLaunch {
  std::string com1;      // KRAGRACE_COM1 (empty: none); fd:3 for a descriptor passed in passFd
  int passFd = -1;       // becomes descriptor 3 in the module
  int stdinFd = -1;      // standard input (otherwise /dev/null, or the console)
  int stdoutFd = -1;     // standard output (likewise)
  bool console = false;  // a pseudo-terminal of 80 x 25 as the sysop's screen and keys

  std::string node = "1";  // the first parameter: the node (its drop file is INFO.<node>)
};

// The module's process, a guarded child (tests/support/guarded_child.h): it ends with the
// test whichever way the test ends. Its console (or its standard error when it has no
// console) is read in the background all the time, so the module never blocks on the
// sysop's screen.
class ModuleProcess {
 public:
  ModuleProcess(const RemoteSite& site, const ModuleLaunch& launch);
  ~ModuleProcess();
  ModuleProcess(const ModuleProcess&) = delete;
  ModuleProcess& operator=(const ModuleProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits for the end: the exit code, 128 + n after signal n, -1 on a time-out (the
  // process is then killed, except with a time-out of 0, which only looks).
  int Wait(int timeoutMs = 20000);
  // When the process was seen to end (valid after Wait returned a code).
  std::chrono::steady_clock::time_point endedAt() const { return endedAt_; }
  bool running();

  // Everything the console (or standard error) has shown so far.
  std::string output() const;
  // Waits until the output holds text; false on a time-out or when the output ended.
  bool WaitOutput(const std::string& text, int timeoutMs = 15000) const;
  // The port of "Waiting for a caller on HOST:PORT", or -1.
  int AnnouncedPort(int timeoutMs = 15000) const;
  // Keys at the sysop's console (a console run only).
  void ConsoleType(const std::string& keys) const;
  // The sysop's terminal stays open, but nothing reads what the module draws any more.
  void StopReadingConsole();
  // The sysop's terminal goes away (the window closing, ssh dropping): it hangs up, and
  // the module, the leader of its session, gets SIGHUP as well.
  void CloseConsole();

 private:
  void ReadOutput(int fd);

  pid_t pid_ = -1;
  int outputFd_ = -1;
  bool ended_ = false;
  int exitCode_ = -1;
  std::chrono::steady_clock::time_point endedAt_{};
  mutable std::mutex mutex_;
  std::string output_;
  bool outputEnded_ = false;
  std::atomic<bool> stopReading_{false};
  std::thread reader_;
};

// The caller's end of the line: what arrives is collected, what the caller types is sent.
// With telnet the caller is a telnet client of its own: it answers the module's offers
// (agreeing to the options a BBS terminal takes, or refusing everything), keeps commands
// out of the received text and doubles FFh in what it sends.
enum class TelnetClient : uint8_t { Off, Agree, Refuse };

struct TelnetCommand {
  uint8_t verb;  // WILL FBh, WONT FCh, DO FDh, DONT FEh
  uint8_t option;
  bool operator==(const TelnetCommand&) const = default;
};
constexpr uint8_t kIac = 0xFF, kWill = 0xFB, kWont = 0xFC, kDo = 0xFD, kDont = 0xFE;
constexpr uint8_t kSb = 0xFA, kSe = 0xF0, kOptEcho = 1, kOptSga = 3, kOptBinary = 0;

class CallerLine {
 public:
  // One descriptor both ways (a socket), or two (pipes).
  explicit CallerLine(int fd, TelnetClient telnet = TelnetClient::Off);
  CallerLine(int readFd, int writeFd);
  ~CallerLine();
  CallerLine(const CallerLine&) = delete;
  CallerLine& operator=(const CallerLine&) = delete;

  // Reads until one of the texts arrives after the mark; gives its index (-1 on a time-out
  // or when the line ended) and the text from the mark through it, and moves the mark past.
  int Expect(const std::vector<std::string>& texts, std::string* through = nullptr,
             int timeoutMs = 20000);
  bool Expect(const std::string& text, std::string* through = nullptr, int timeoutMs = 20000);
  // Reads whatever comes for ms.
  void Drain(int ms);
  // Types keys (FFh doubled under telnet) or sends bytes exactly as given.
  void Type(const std::string& keys);
  void SendRaw(const std::string& bytes);

  const std::string& received() const { return received_; }  // telnet commands removed
  const std::string& raw() const { return raw_; }            // every byte as it came
  const std::vector<TelnetCommand>& commands() const { return commands_; }
  bool ended() const { return ended_; }

  // Ways of going away.
  void Close();          // an orderly close (end of file at the module)
  void Reset();          // a TCP reset: SO_LINGER 0, then close
  void ShutdownWrite();  // end of file at the module; the caller still reads
  void ShutdownRead();   // the caller stops reading: the module's writes break

 private:
  bool ReadSome(int timeoutMs);
  void Decode(const uint8_t* bytes, std::size_t size);
  void Answer(uint8_t verb, uint8_t option);

  int readFd_ = -1, writeFd_ = -1;
  TelnetClient telnet_ = TelnetClient::Off;
  enum class TelnetState : uint8_t { Data, Iac, Verb, Sub, SubIac } state_ = TelnetState::Data;
  uint8_t verb_ = 0;
  std::string received_, raw_;
  std::vector<TelnetCommand> commands_;
  std::size_t mark_ = 0;
  bool ended_ = false;
};

// The module's process with its caller on the line COM1 names: for fd:3 a socket pair (the
// module's end passed as descriptor 3), for stdio two pipes (its standard input and output),
// for listen: a connection to the port the module announces. Other lines (pty) are the
// test's to open: caller() is then null. With sendBuffer the module's sending side holds
// only that many bytes, so that a caller who stops reading stalls it soon.
class RemoteCall {
 public:
  RemoteCall(const RemoteSite& site, ModuleLaunch launch, TelnetClient telnet = TelnetClient::Off,
             int sendBuffer = 0);
  // The process started and, where the rig makes the line, the line is there.
  bool ready() const { return module_ && module_->started() && (caller_ || !makesLine_); }
  ModuleProcess& module() const { return *module_; }
  CallerLine* caller() const { return caller_.get(); }
  int port() const { return port_; }  // the announced port of a listen: line, else -1

 private:
  std::unique_ptr<ModuleProcess> module_;
  std::unique_ptr<CallerLine> caller_;
  bool makesLine_ = true;
  int port_ = -1;
};

// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port, int timeoutMs = 5000);
// True when nothing listens on 127.0.0.1:port any more.
bool NothingListensOn(int port);
// Processes whose parent is this test process (the test process adopts orphans, so a
// process the module left behind counts too).
int ChildProcessCount();
// The share of a core the process uses over the next ms (user and system time).
double CpuShareOver(pid_t pid, int ms);

// The caller's side of a short visit: past the title screen to the main menu, the stables
// and back, the track with a bet of 0, the graveyard with one epitaph, and back to town.
// Enter is sent as enter (CR, CR LF or CR NUL). Failures are reported as test failures.
void PlayShortVisit(CallerLine& caller, const std::string& epitaph,
                    const std::string& enter = "\r");
// From the main menu into the stables and back; false (with a failure) when a screen did
// not come within timeoutMs.
bool RoundTheStables(CallerLine& caller, int timeoutMs = 20000);

// Texts the module shows the caller.
inline constexpr char kPressAnyKey[] = "Press any key to continue.";
inline constexpr char kMainMenuPrompt[] = "So, Where Do You Want To Go Today? ";
inline constexpr char kStablesPrompt[] = "So, What do you want to do today? ";
inline constexpr char kGraveyardPrompt[] = "So, What are you going to do?";
inline constexpr char kBetPrompt[] = "How Much Do You Wish To Bet (min=$1, $0=Quits): ";
inline constexpr char kLanePrompt[] = "Place Your Horse In Which Lane? (1-8): ";
inline constexpr char kEpitaphPrompt[] = "So What Do You Want On Your Headstone?";
