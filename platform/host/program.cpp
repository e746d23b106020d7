#include "platform/host/program.h"

#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <vector>

#include "platform/host/console.h"

namespace {

struct ProgramState {
  std::vector<std::string> args;  // args[0] is the program name as started
  std::string pathOverride;
  std::vector<ExitHandler> handlers;
  std::vector<std::string> sysopLines;
  int endingCode = 0;
  ExitTrap trap = nullptr;
  LocalLineWriter localLine = nullptr;
};

ProgramState program;

// Each handler leaves the chain before it runs, so a handler that ends the program again
// (ProgramExit from inside it) carries on with the handlers still registered.
void RunExitHandlers() {
  while (!program.handlers.empty()) {
    ExitHandler handler = program.handlers.back();
    program.handlers.pop_back();
    handler();
  }
}

// The sysop's lines on the error output once the terminal is back: a line feed ends each
// line in a file or a pipe, a carriage return as well on a terminal, whatever mode it is in.
void WriteSysopLines() {
  const char* lineEnd = isatty(STDERR_FILENO) ? "\r\n" : "\n";
  for (const std::string& line : program.sysopLines)
    std::fprintf(stderr, "%s%s", line.c_str(), lineEnd);
}

[[noreturn]] void EndProcess(int code) {
  ConsoleRestore();
  if (program.trap != nullptr) program.trap(code);
  std::fflush(stdout);
  WriteSysopLines();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check an instrumented build makes at exit; it is made here.
  __lsan_do_leak_check();
#endif
  _exit(code);
}

}  // namespace

void ProgramSetArgs(int argc, char** argv) {
  program.args.clear();
  for (int i = 0; i < argc; ++i) program.args.push_back(argv[i] != nullptr ? argv[i] : "");
}

std::string ProgramPath() {
  if (!program.pathOverride.empty()) return program.pathOverride;
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return std::string(buffer, std::size_t(n));
  return program.args.empty() ? std::string() : program.args[0];
}

void ProgramSetPath(const std::string& path) {
  program.pathOverride = path;
}

int ParamCount() {
  return program.args.empty() ? 0 : int(program.args.size()) - 1;
}

std::string ParamStr(int index) {
  if (index == 0) return ProgramPath();
  if (index < 0 || index > ParamCount()) return std::string();
  return program.args[std::size_t(index)];
}

void RegisterExitHandler(ExitHandler handler) {
  program.handlers.push_back(handler);
}

void RemoveExitHandler(ExitHandler handler) {
  for (auto it = program.handlers.rbegin(); it != program.handlers.rend(); ++it) {
    if (*it == handler) {
      program.handlers.erase(std::next(it).base());
      return;
    }
  }
}

void ProgramExit(int code) {
  program.endingCode = code;
  RunExitHandlers();
  EndProcess(code);
}

int ProgramEndingCode() {
  return program.endingCode;
}

void ProgramFail(int dosError) {
  program.endingCode = dosError;
  RunExitHandlers();
  std::string message = "Runtime error " + std::to_string(dosError);
  if (program.localLine != nullptr) program.localLine(message);
  ConsoleRender(true);
  // The local screen goes away with the terminal (or was never shown).
  ProgramTellSysop(message);
  EndProcess(dosError);
}

// A line is told once: a shutdown that fails again on its second run repeats nothing.
void ProgramTellSysop(const std::string& line) {
  for (const std::string& told : program.sysopLines)
    if (told == line) return;
  program.sysopLines.push_back(line);
}

const std::vector<std::string>& ProgramSysopLines() {
  return program.sysopLines;
}

void ProgramSetLocalLineWriter(LocalLineWriter writer) {
  program.localLine = writer;
}

void SetExitTrap(ExitTrap trap) {
  program.trap = trap;
}

void ProgramReset() {
  program.handlers.clear();
  program.sysopLines.clear();
  program.endingCode = 0;
  program.pathOverride.clear();
  program.trap = nullptr;
}
