#include "platform/host/program.h"

#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <vector>

#include "platform/host/console.h"
#include "platform/host/host.h"

namespace {

ProgramState& TheProgram() {
  return HostCurrent().program;
}

// Each handler leaves the chain before it runs, so a handler that ends the program again
// (ProgramExit from inside it) carries on with the handlers still registered.
void RunExitHandlers() {
  while (!TheProgram().handlers.empty()) {
    ExitHandler handler = TheProgram().handlers.back();
    TheProgram().handlers.pop_back();
    handler();
  }
}

// The sysop's lines on the error output once the terminal is back: a line feed ends each
// line in a file or a pipe, a carriage return as well on a terminal, whatever mode it is in.
void WriteSysopLines() {
  const char* lineEnd = isatty(STDERR_FILENO) ? "\r\n" : "\n";
  for (const std::string& line : TheProgram().sysopLines)
    std::fprintf(stderr, "%s%s", line.c_str(), lineEnd);
}

[[noreturn]] void EndProcess(int code) {
  ConsoleRestore();
  if (TheProgram().trap != nullptr) TheProgram().trap(code);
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
  TheProgram().args.clear();
  for (int i = 0; i < argc; ++i) TheProgram().args.push_back(argv[i] != nullptr ? argv[i] : "");
}

std::string ProgramPath() {
  if (!TheProgram().pathOverride.empty()) return TheProgram().pathOverride;
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return std::string(buffer, std::size_t(n));
  return TheProgram().args.empty() ? std::string() : TheProgram().args[0];
}

void ProgramSetPath(const std::string& path) {
  TheProgram().pathOverride = path;
}

int ParamCount() {
  return TheProgram().args.empty() ? 0 : int(TheProgram().args.size()) - 1;
}

std::string ParamStr(int index) {
  if (index == 0) return ProgramPath();
  if (index < 0 || index > ParamCount()) return std::string();
  return TheProgram().args[std::size_t(index)];
}

void RegisterExitHandler(ExitHandler handler) {
  TheProgram().handlers.push_back(handler);
}

void RemoveExitHandler(ExitHandler handler) {
  for (auto it = TheProgram().handlers.rbegin(); it != TheProgram().handlers.rend(); ++it) {
    if (*it == handler) {
      TheProgram().handlers.erase(std::next(it).base());
      return;
    }
  }
}

void ProgramExit(int code) {
  TheProgram().endingCode = code;
  RunExitHandlers();
  EndProcess(code);
}

int ProgramEndingCode() {
  return TheProgram().endingCode;
}

void ProgramFail(int dosError) {
  TheProgram().endingCode = dosError;
  RunExitHandlers();
  std::string message = "Runtime error " + std::to_string(dosError);
  if (TheProgram().localLine != nullptr) TheProgram().localLine(message);
  ConsoleRender(true);
  // The local screen goes away with the terminal (or was never shown).
  ProgramTellSysop(message);
  EndProcess(dosError);
}

// A line is told once: a shutdown that fails again on its second run repeats nothing.
void ProgramTellSysop(const std::string& line) {
  for (const std::string& told : TheProgram().sysopLines)
    if (told == line) return;
  TheProgram().sysopLines.push_back(line);
}

const std::vector<std::string>& ProgramSysopLines() {
  return TheProgram().sysopLines;
}

void ProgramSetLocalLineWriter(LocalLineWriter writer) {
  TheProgram().localLine = writer;
}

void SetExitTrap(ExitTrap trap) {
  TheProgram().trap = trap;
}

void ProgramReset() {
  TheProgram().handlers.clear();
  TheProgram().sysopLines.clear();
  TheProgram().endingCode = 0;
  TheProgram().pathOverride.clear();
  TheProgram().trap = nullptr;
}
