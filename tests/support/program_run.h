#pragma once
#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

// Built or installed programs run as separate processes, as a sysop runs them: either
// without a terminal (standard input from /dev/null, the two outputs collected) or at a
// pseudo-terminal of 80 x 25 that a test reads and types on. Nothing started here outlives
// its test: a program still running at the end (or past its time limit) is killed. Neither
// inherits the test's KRAGRACE_COM1..8; TERM is xterm.

struct ProgramResult {
  int code = -1;  // the exit code, 128 + n after signal n, -1 on a time-out
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments in workDir (empty: the test's own) and waits for its end.
ProgramResult RunProgram(const std::vector<std::string>& argv, const std::string& workDir = "",
                         int timeoutMs = 20000);

// How a program at a terminal is started.
struct TerminalLaunch {
  std::string workDir;                   // empty: the test's own
  std::vector<std::string> environment;  // NAME=value settings added to the program's
  // The terminal in raw mode from the start, as the line of a caller the program serves on
  // its standard input and output (a sysop's terminal is left as it comes).
  bool raw = false;
};

class TerminalProgram {
 public:
  explicit TerminalProgram(const std::vector<std::string>& argv, const TerminalLaunch& launch = {});
  ~TerminalProgram();
  TerminalProgram(const TerminalProgram&) = delete;
  TerminalProgram& operator=(const TerminalProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Everything the program wrote to the terminal so far.
  const std::string& output() const { return output_; }
  // Reads until the output holds text (or, with a test of the whole output, until it
  // passes); false on a time-out or when the terminal closed first.
  bool WaitOutput(const std::string& text, int timeoutMs = 15000);
  bool WaitOutput(const std::function<bool(const std::string& output)>& passes,
                  int timeoutMs = 15000);
  void Type(const std::string& keys) const;
  // The terminal's own end, for a test that reads and writes it itself (a caller's line);
  // it stays the runner's to close.
  int terminal() const { return master_; }
  // The terminal's settings now: after the end, those the program left behind.
  termios Settings() const;
  // Waits for the end: as ProgramResult's code (the program is killed after a time-out).
  int Wait(int timeoutMs = 15000);

 private:
  int ReadSome(int timeoutMs);  // 1 read, 0 nothing came, -1 the terminal closed
  pid_t pid_ = -1;
  int master_ = -1;
  bool ended_ = false;
  int code_ = -1;
  std::string output_;
};
