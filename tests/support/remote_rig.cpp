/*
 * Runs the module as a separate process in a freshly made host directory and plays the remote
 * caller against it. RemoteSite prepares the files, ModuleProcess starts the program and collects
 * its console, CallerLine is the far end of the line with its telnet decoding, and RemoteCall
 * joins them according to the com1 setting. Console output arrives on a reader thread and is
 * shared under mutex_; the caller's bytes are read on the test's own thread, inside ReadSome.
 * Further helpers count stray children, measure processor time and play a short visit.
 */
#include "tests/support/remote_rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "tests/support/guarded_child.h"
#include "tests/support/host_files.h"

namespace {

// The test process adopts whatever its children leave behind, so that a stray process
// shows up in ChildProcessCount.
void AdoptOrphans() {
  // A function's static is initialised once, so the process asks for this a single time however
  // many modules it starts.
  static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)done;
}

}  // namespace

bool RunHostTool(const std::vector<std::string>& args) {
  std::vector<std::string> words = {HostToolBinary()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into words, so words must not change from here until the exec.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = ForkGuardedChild();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    // Sockets and pipes of the test must not stay open in the tool, or their other ends would not
    // see them close. Standard error is kept, so the tool's complaints appear in the test's
    // output.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && WaitGuardedChild(pid, &status) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string HostToolBinary() {
  return BinaryDir() + "/tools/krag_host";
}

bool RemoteProgramsBuilt() {
  return access(KragraceBinary().c_str(), X_OK) == 0 && access(HostToolBinary().c_str(), X_OK) == 0;
}

// --- RemoteSite -----------------------------------------------------------------------------

RemoteSite::RemoteSite(const RemoteSiteOptions& options) : options_(options) {
  // ready_ is not set on this path, so a site without the built programs can be told from a usable
  // one.
  if (!RemoteProgramsBuilt()) return;
  bool ok = CopyFile(KragraceBinary(), program(), 0755);
  for (const char* asset : {"kragrace.ans", "grave.ans"}) {
    // After the first failed copy the others are skipped, and ready_ ends up false.
    ok = ok && CopyFile(BinaryDir() + "/" + asset, module.file(asset), 0644);
  }
  // Has to follow the copies, since it replaces the kragrace.ans they put there.
  if (!options.titleArt.empty()) module.write("kragrace.ans", options.titleArt);
  module.write("kragrace.cfg", DosText({"8", "1", "0", "E"}));
  std::vector<std::string> args = {"make",
                                   host.path(),
                                   "--force",
                                   "--node",
                                   "1",
                                   "--player",
                                   std::to_string(options.player),
                                   "--com",
                                   std::to_string(options.com),
                                   "--minutes",
                                   std::to_string(options.minutes)};
  if (options.fossil) args.push_back("--fossil");
  ready_ = ok && RunHostTool(args);
  if (!ready_) return;
  // The record can be changed only now: PLAYER.DAT must have been made by the host tool first.
  if (options.marked) {
    PlayerRecord record = Record();
    record.sleepsAtInn = kMarkedSleepsAtInn;
    SetRecord(record);
  }
  // Dates the drop file 1000000 seconds after the epoch. DropFileRewritten looks for a later time,
  // so a rewrite shows even when it happens within the same second as the setup.
  const timespec longAgo[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, host.file("INFO.1").c_str(), longAgo, 0);
}

PlayerRecord RemoteSite::Record() const {
  return RecordInFile(host.read("PLAYER.DAT"), options_.player);
}

void RemoteSite::SetRecord(const PlayerRecord& record) const {
  std::string bytes = host.read("PLAYER.DAT");
  // Records lie one after another from index 0, so player 2 begins after two whole records. A file
  // too short to hold the player's record is left as it is.
  const std::size_t at = std::size_t(options_.player) * sizeof(PlayerRecord);
  if (bytes.size() < at + sizeof record) return;
  bytes.replace(at, sizeof record, reinterpret_cast<const char*>(&record), sizeof record);
  host.write("PLAYER.DAT", bytes);
}

std::vector<std::string> RemoteSite::DropLines() const {
  return DosLines(host.read("INFO.1"));
}

bool RemoteSite::DropFileRewritten() const {
  struct stat info {};
  // A missing drop file counts as not rewritten.
  return stat(host.file("INFO.1").c_str(), &info) == 0 && info.st_mtim.tv_sec > 1000000;
}

std::vector<std::string> RemoteSite::Headstones() const {
  // No grave.dat means no headstones, not an error.
  if (!module.exists("grave.dat")) return {};
  return DosLines(module.read("grave.dat"));
}

// --- ModuleProcess --------------------------------------------------------------------------

namespace {

// Everything the child needs, made before the fork: a child of a process with threads
// does no more than move descriptors and exec.
struct ModuleExec {
  // argv and envp hold pointers into these strings, so a filled ModuleExec must not be copied,
  // moved or changed before the exec.
  std::string program, node = "1", hostDir, workDir;
  std::vector<std::string> environment;
  std::vector<char*> argv, envp;
};

void PrepareExec(ModuleExec& e, const RemoteSite& site, const ModuleLaunch& launch) {
  e.program = site.program();
  e.node = launch.node;
  e.hostDir = site.hostDir();
  e.workDir = site.host.path();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The test's own line settings must not reach the module, and TERM is left out because a fixed
    // value is added below.
    if (text.starts_with("KRAGRACE_COM") || text.starts_with("TERM=")) continue;
    e.environment.emplace_back(text);
  }
  if (!launch.com1.empty()) e.environment.push_back("KRAGRACE_COM1=" + launch.com1);
  e.environment.push_back("TERM=xterm");
  e.argv = {e.program.data(), e.node.data(), e.hostDir.data(), nullptr};
  // Pointers are taken only after the last push_back: a growing vector moves its strings, and
  // pointers into short ones would then be stale.
  for (std::string& entry : e.environment) e.envp.push_back(entry.data());
  e.envp.push_back(nullptr);
}

// In the child: descriptor passFd (or -1) becomes 3, every other one above 2 is closed, and
// the module starts in the host directory with its cable setting.
[[noreturn]] void ExecModule(const ModuleExec& e, int passFd) {
  if (passFd >= 0) {
    // The detour matters when passFd is already 3: dup2 of 3 onto itself does nothing and would
    // leave close-on-exec set. The copy at 10 or above has the flag clear, and so has the 3 made
    // from it.
    const int high = fcntl(passFd, F_DUPFD, 10);
    dup2(high, 3);
  }
  // Starts above the passed descriptor when there is one; the high copy is closed here as well.
  for (int fd = passFd >= 0 ? 4 : 3; fd < 1024; ++fd) close(fd);
  if (chdir(e.workDir.c_str()) != 0) _exit(126);
  execve(e.program.c_str(), e.argv.data(), e.envp.data());
  _exit(127);
}

}  // namespace

ModuleProcess::ModuleProcess(const RemoteSite& site, const ModuleLaunch& launch) {
  AdoptOrphans();
  // Lives in the parent and is seen by the child through the fork, so it is filled before either
  // branch below.
  ModuleExec exec;
  PrepareExec(exec, site, launch);
  if (launch.console) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    int master = -1;
    pid_ = ForkPtyGuardedChild(&master, &size);
    if (pid_ == 0) ExecModule(exec, launch.passFd);
    outputFd_ = master;
  } else {
    int errors[2] = {-1, -1};
    // Without a console only standard error is collected, because standard output may be the
    // caller's line.
    if (pipe2(errors, O_CLOEXEC) != 0) return;
    pid_ = ForkGuardedChild();
    if (pid_ == 0) {
      // Clear of 0..3 first, then into place.
      const int null = open("/dev/null", O_RDWR);
      const int in = fcntl(launch.stdinFd >= 0 ? launch.stdinFd : null, F_DUPFD, 10);
      // If stdoutFd were 0, the dup2 onto standard input would overwrite it before it was used; a
      // copy at 10 or above is out of reach.
      const int out = fcntl(launch.stdoutFd >= 0 ? launch.stdoutFd : null, F_DUPFD, 10);
      const int err = fcntl(errors[1], F_DUPFD, 10);
      const int pass = launch.passFd >= 0 ? fcntl(launch.passFd, F_DUPFD, 10) : -1;
      dup2(in, STDIN_FILENO);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      ExecModule(exec, pass);
    }
    // The module must hold the last write end, so that the reader sees the end of the output when
    // the module goes.
    close(errors[1]);
    outputFd_ = errors[0];
  }
  // The reader gets its own copy of the number and so never touches outputFd_, which CloseConsole
  // changes.
  if (pid_ > 0) reader_ = std::thread([this, fd = outputFd_] { ReadOutput(fd); });
}

ModuleProcess::~ModuleProcess() {
  // Order matters: ending the process lets the reader reach the end of the output, and the
  // descriptor is closed only once no thread uses it, as its number could be given out again.
  if (pid_ > 0 && !ended_) KillGuardedChild(pid_);
  if (reader_.joinable()) reader_.join();
  if (outputFd_ >= 0) close(outputFd_);
}

void ModuleProcess::ReadOutput(int fd) {
  char buffer[8192];
  while (!stopReading_) {
    pollfd p{fd, POLLIN, 0};
    // The short time-out bounds how long StopReadingConsole waits for the thread to notice
    // stopReading_.
    const int ready = poll(&p, 1, 20);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Covers the end of a pipe as well as the error a terminal gives once its other side has
    // closed.
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, std::size_t(n));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the mutex after the last append, so whoever sees it knows that output_ will not grow
  // any more.
  outputEnded_ = true;
}

void ModuleProcess::StopReadingConsole() {
  // From here on the console's output piles up unread, but its descriptor stays open and
  // ConsoleType still works.
  stopReading_ = true;
  if (reader_.joinable()) reader_.join();
}

void ModuleProcess::CloseConsole() {
  StopReadingConsole();
  // The reader has been joined by now. Closing the master side hangs up a console's terminal,
  // unlike merely not reading it.
  if (outputFd_ >= 0) close(outputFd_);
  outputFd_ = -1;
}

bool ModuleProcess::running() {
  if (pid_ <= 0) return false;
  // A Wait of 0 looks once and collects the process if it has ended, without killing it.
  if (!ended_) Wait(0);
  return !ended_;
}

int ModuleProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ended_) {
    int status = 0;
    if (WaitGuardedChild(pid_, &status, WNOHANG) == pid_) {
      ended_ = true;
      // This is when the end was noticed, up to about 2 ms late inside a Wait and later still when
      // nobody was waiting.
      endedAt_ = std::chrono::steady_clock::now();
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // With a time-out of 0 the call is only a look: -1 then means still running. Any longer wait
      // that runs out kills the process.
      if (timeoutMs == 0) return -1;
      KillGuardedChild(pid_);
      ended_ = true;
      endedAt_ = std::chrono::steady_clock::now();
      exitCode_ = -1;
      break;
    }
    usleep(2000);
  }
  return exitCode_;
}

std::string ModuleProcess::output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool ModuleProcess::WaitOutput(const std::string& text, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    {
      // The lock covers only the look and is released before the sleep, so the reader can append
      // meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      // Searched before the end is tested, so a text that came with the module's last output still
      // counts.
      if (output_.find(text) != std::string::npos) return true;
      if (outputEnded_) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    usleep(2000);
  }
}

int ModuleProcess::AnnouncedPort(int timeoutMs) const {
  const std::string announce = "Waiting for a caller on 127.0.0.1:";
  if (!WaitOutput(announce, timeoutMs) || !WaitOutput("\n", timeoutMs)) return -1;
  const std::string text = output();
  // atoi stops at the first character that is not a digit, so whatever follows the port does no
  // harm.
  return std::atoi(text.c_str() + text.find(announce) + announce.size());
}

void ModuleProcess::ConsoleType(const std::string& keys) const {
  if (outputFd_ >= 0) [[maybe_unused]]
    ssize_t n = write(outputFd_, keys.data(), keys.size());
}

// --- CallerLine -----------------------------------------------------------------------------

CallerLine::CallerLine(int fd, TelnetClient telnet) : readFd_(fd), writeFd_(fd), telnet_(telnet) {}

CallerLine::CallerLine(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

CallerLine::~CallerLine() {
  Close();
}

// True means the line is still usable, even if nothing came within the time; false means it has
// ended or was closed. Callers loop on that difference.
bool CallerLine::ReadSome(int timeoutMs) {
  if (ended_ || readFd_ < 0) return false;
  pollfd p{readFd_, POLLIN, 0};
  const int ready = poll(&p, 1, timeoutMs);
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return true;
  uint8_t buffer[16384];
  const ssize_t n = read(readFd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  // raw_ keeps the bytes as they came, telnet commands included; Decode puts only the caller's
  // text into received_.
  raw_.append(reinterpret_cast<const char*>(buffer), std::size_t(n));
  Decode(buffer, std::size_t(n));
  return true;
}

void CallerLine::Decode(const uint8_t* bytes, std::size_t size) {
  if (telnet_ == TelnetClient::Off) {
    received_.append(reinterpret_cast<const char*>(bytes), size);
    return;
  }
  // state_ and verb_ outlive the call, so a command split between two reads is still understood:
  // an IAC may end one read and its verb and option begin the next.
  for (std::size_t i = 0; i < size; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case TelnetState::Data:
        if (b == kIac) {
          state_ = TelnetState::Iac;
        } else {
          received_ += char(b);
        }
        break;
      case TelnetState::Iac:
        if (b == kIac) {
          // A doubled IAC stands for one data byte of 255.
          received_ += char(b);
          state_ = TelnetState::Data;
        } else if (b >= kWill && b <= kDont) {
          // WILL, WONT, DO and DONT have consecutive codes, so the range test finds all four; each
          // is followed by one option byte.
          verb_ = b;
          state_ = TelnetState::Verb;
        } else if (b == kSb) {
          state_ = TelnetState::Sub;
        } else {
          state_ = TelnetState::Data;  // a two-byte command
        }
        break;
      case TelnetState::Verb:
        commands_.push_back({verb_, b});
        Answer(verb_, b);
        state_ = TelnetState::Data;
        break;
      case TelnetState::Sub:
        // The contents of a subnegotiation are dropped. Only IAC followed by SE ends it; IAC with
        // another byte after it is still part of the contents.
        if (b == kIac) state_ = TelnetState::SubIac;
        break;
      case TelnetState::SubIac:
        state_ = b == kSe ? TelnetState::Data : TelnetState::Sub;
        break;
    }
  }
}

// A terminal client takes the module's echo, suppressed go-ahead and binary; the refusing
// client takes nothing. Neither offers anything of its own.
void CallerLine::Answer(uint8_t verb, uint8_t option) {
  const bool wanted = option == kOptEcho || option == kOptSga || option == kOptBinary;
  const bool agree = telnet_ == TelnetClient::Agree && wanted;
  uint8_t reply = 0;
  if (verb == kWill) reply = agree ? kDo : kDont;
  // Echo is taken in one direction only: the module's WILL ECHO gets DO, but its DO ECHO gets
  // WONT, since the caller does not echo.
  if (verb == kDo) reply = agree && option != kOptEcho ? kWill : kWont;
  // WONT and DONT get no reply, which keeps the two sides from answering each other without end.
  if (reply == 0) return;
  SendRaw(std::string{char(kIac), char(reply), char(option)});
}

// The match that comes first in the received text wins, not the first in the list: with "one two"
// unread and texts {"two", "one"} the result is 1. When two match at the same place, the earlier
// in the list is taken.
int CallerLine::Expect(const std::vector<std::string>& texts, std::string* through, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t best = std::string::npos;
    int which = -1;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::size_t at = received_.find(texts[i], mark_);
      if (at < best) {
        best = at;
        which = int(i);
      }
    }
    if (which >= 0) {
      const std::size_t end = best + texts[std::size_t(which)].size();
      if (through) *through = received_.substr(mark_, end - mark_);
      // The next search starts behind this match, so a prompt that was already answered cannot
      // satisfy a later Expect.
      mark_ = end;
      return which;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Reads in slices of at most 100 ms. Text already received has been searched by now, so a
    // closed line gives up only when nothing in it matches.
    if (left.count() <= 0 || !ReadSome(int(std::min<int64_t>(left.count(), 100)))) return -1;
  }
}

bool CallerLine::Expect(const std::string& text, std::string* through, int timeoutMs) {
  return Expect(std::vector<std::string>{text}, through, timeoutMs) == 0;
}

void CallerLine::Drain(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // Reads for the full time even when the line falls silent, and leaves mark_ alone, so a later
  // Expect can still find what came.
  while (std::chrono::steady_clock::now() < deadline && ReadSome(10)) {
  }
}

void CallerLine::Type(const std::string& keys) {
  if (telnet_ == TelnetClient::Off) return SendRaw(keys);
  std::string escaped;
  for (char c : keys) {
    escaped += c;
    // A data byte equal to IAC is doubled, or the module would take it for the start of a command.
    if (uint8_t(c) == kIac) escaped += c;
  }
  SendRaw(escaped);
}

void CallerLine::SendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (writeFd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a closed far side into an error; without it SIGPIPE would end the whole
    // test process.
    const ssize_t n = send(writeFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    // The line may be a pipe, which send refuses with ENOTSOCK; write then does the same work.
    // Both ways go on after a partial write.
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = write(writeFd_, bytes.data() + done, bytes.size() - done);
      if (w <= 0) return;
      done += std::size_t(w);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += std::size_t(n);
  }
}

void CallerLine::Close() {
  if (readFd_ >= 0) close(readFd_);
  // A socket serves both directions with one descriptor and must be closed once: a second close
  // could hit a number that has been reused.
  if (writeFd_ >= 0 && writeFd_ != readFd_) close(writeFd_);
  readFd_ = writeFd_ = -1;
  ended_ = true;
}

void CallerLine::Reset() {
  // Lingering for zero seconds makes close drop a TCP connection with a reset instead of the
  // orderly end, as when a caller's line breaks.
  const linger abort{1, 0};
  setsockopt(readFd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Close();
}

void CallerLine::ShutdownWrite() {
  // One descriptor for both directions can be half closed only with shutdown; separate pipe ends
  // are simply closed. Reading goes on in either case.
  if (writeFd_ == readFd_) {
    shutdown(writeFd_, SHUT_WR);
  } else if (writeFd_ >= 0) {
    close(writeFd_);
    writeFd_ = -1;
  }
}

void CallerLine::ShutdownRead() {
  if (writeFd_ == readFd_) {
    shutdown(readFd_, SHUT_RD);
  } else if (readFd_ >= 0) {
    close(readFd_);
    readFd_ = -1;
  }
}

// --- The module and its caller -------------------------------------------------------------

RemoteCall::RemoteCall(const RemoteSite& site, ModuleLaunch launch, TelnetClient telnet,
                       int sendBuffer) {
  const std::string& com1 = launch.com1;
  int pair[2] = {-1, -1}, toModule[2] = {-1, -1}, fromModule[2] = {-1, -1};
  if (com1.starts_with("fd:")) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    // With a small buffer the module soon finds its line full when the caller does not read.
    if (sendBuffer > 0) setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // The module's end arrives in the child as descriptor 3, moved there by ExecModule.
    launch.passFd = pair[1];
  } else if (com1.starts_with("stdio")) {
    if (pipe2(toModule, O_CLOEXEC) != 0) return;
    if (pipe2(fromModule, O_CLOEXEC) != 0) {
      close(toModule[0]);
      close(toModule[1]);
      return;
    }
    if (sendBuffer > 0) fcntl(fromModule[1], F_SETPIPE_SZ, sendBuffer);
    launch.stdinFd = toModule[0];
    launch.stdoutFd = fromModule[1];
  } else {
    makesLine_ = com1.starts_with("listen:");
  }
  module_ = std::make_unique<ModuleProcess>(site, launch);
  if (pair[0] >= 0) {
    // The module has its own copy since the fork. Were this one kept, the caller would not see the
    // line end when the module exits.
    close(pair[1]);
    caller_ = std::make_unique<CallerLine>(pair[0], telnet);
  } else if (toModule[0] >= 0) {
    close(toModule[0]);
    close(fromModule[1]);
    caller_ = std::make_unique<CallerLine>(fromModule[0], toModule[1]);
  } else if (makesLine_ && module_->started()) {
    // The module picks up callers only once it listens, so its announcement is awaited before
    // connecting. If no port comes or the connection fails, caller_ stays empty.
    port_ = module_->AnnouncedPort();
    const int fd = port_ > 0 ? ConnectLoopback(port_) : -1;
    if (fd >= 0) caller_ = std::make_unique<CallerLine>(fd, telnet);
  }
}

// --- Sockets and processes ------------------------------------------------------------------

int ConnectLoopback(int port, int timeoutMs) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each try takes a new socket, since one whose connect failed cannot be relied on for another.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    close(fd);
    // Tested after the try, so a time-out of 0 still makes one attempt; NothingListensOn depends
    // on that.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(10000);
  }
}

bool NothingListensOn(int port) {
  // A listener that is there sees this as a caller who hangs up at once.
  const int fd = ConnectLoopback(port, 0);
  if (fd < 0) return true;
  close(fd);
  return false;
}

namespace {

// The fields of /proc/<pid>/stat after the command's name: the state first, then the
// parent, ... (field n of the manual is element n - 3); empty when the process is gone.
std::vector<std::string> ProcessStat(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command's name stands in parentheses and may itself hold blanks or a ')', so the last one
  // is searched: "7 (a) b) S 1" gives the fields S and 1.
  const std::size_t close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream words(line.substr(close + 1));
  for (std::string word; words >> word;) fields.push_back(word);
  return fields;
}

// User and system time of a process in seconds.
double CpuSeconds(pid_t pid) {
  const std::vector<std::string> fields = ProcessStat(std::to_string(pid));
  if (fields.size() < 13) return -1;
  // The manual numbers these fields 14 and 15, so they are elements 11 and 12, and 13 elements are
  // needed.
  const long long ticks = std::stoll(fields[11]) + std::stoll(fields[12]);  // utime, stime
  return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace

int ChildProcessCount() {
  int count = 0;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* entry = readdir(proc)) {
    // Only directories named by a number belong to processes.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::vector<std::string> fields = ProcessStat(entry->d_name);
    // Element 1 is the parent. Ended children that nobody has collected are still listed in /proc
    // and so are counted too.
    if (fields.size() > 1 && fields[1] == self) ++count;
  }
  closedir(proc);
  return count;
}

double CpuShareOver(pid_t pid, int ms) {
  const double before = CpuSeconds(pid);
  usleep(useconds_t(ms) * 1000);
  // Half a second of processor time over 1000 ms gives 0.5; several busy threads can go above 1.
  // The process must still be there at the second look.
  return (CpuSeconds(pid) - before) / (ms / 1000.0);
}

// --- A short visit --------------------------------------------------------------------------

void PlayShortVisit(CallerLine& caller, const std::string& epitaph, const std::string& enter) {
  // Each key is typed only after the prompt that asks for it, and the first prompt that fails to
  // come ends the visit there, as ASSERT_TRUE returns from the function. The received text is
  // added to the message to show how far it got.
  ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  if (!RoundTheStables(caller)) return;
  caller.Type("d");
  ASSERT_TRUE(caller.Expect(kBetPrompt)) << caller.received();
  caller.Type("0" + enter);
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  caller.Type("g");
  ASSERT_TRUE(caller.Expect(kGraveyardPrompt)) << caller.received();
  caller.Type("w");
  ASSERT_TRUE(caller.Expect(kEpitaphPrompt)) << caller.received();
  caller.Type(epitaph + enter);
  ASSERT_TRUE(caller.Expect(kGraveyardPrompt)) << caller.received();
  caller.Type("r");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  // Nothing is awaited after the last key, so the caller of this function sees to the module's end
  // itself.
  caller.Type("t");
}

bool RoundTheStables(CallerLine& caller, int timeoutMs) {
  const char* const steps[][2] = {{"s", kStablesPrompt}, {"d", kMainMenuPrompt}};
  for (const auto& [key, prompt] : steps) {
    caller.Type(key);
    if (!caller.Expect(prompt, nullptr, timeoutMs)) {
      // ASSERT_TRUE works only in functions returning void; here the failure is recorded and false
      // tells the caller to stop.
      ADD_FAILURE() << "never received \"" << prompt << "\"; received:\n" << caller.received();
      return false;
    }
  }
  return true;
}
