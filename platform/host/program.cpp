#include "platform/host/program.h"

#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <vector>

#include "platform/host/console.h"

namespace {

// Each handler leaves the chain before it runs, so a handler that ends the program again
// (ProgramExit from inside it) carries on with the handlers still registered.
void RunExitHandlers() {
  while (!HostProgram().handlers.empty()) {
    ExitHandler handler = HostProgram().handlers.back();
    HostProgram().handlers.pop_back();
    handler();
  }
}

// The sysop's lines on the error output once the terminal is back: a line feed ends each
// line in a file or a pipe, a carriage return as well on a terminal, whatever mode it is in.
void WriteSysopLines() {
  const char* lineEnd = isatty(STDERR_FILENO) ? "\r\n" : "\n";
  for (const std::string& line : HostProgram().sysopLines)
    std::fprintf(stderr, "%s%s", line.c_str(), lineEnd);
}

[[noreturn]] void EndProcess(int code) {
  ConsoleRestore();
  if (HostProgram().trap != nullptr) HostProgram().trap(code);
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
  HostProgram().args.clear();
  for (int i = 0; i < argc; ++i) HostProgram().args.push_back(argv[i] != nullptr ? argv[i] : "");
}

std::string ProgramPath() {
  if (!HostProgram().pathOverride.empty()) return HostProgram().pathOverride;
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) return std::string(buffer, std::size_t(n));
  return HostProgram().args.empty() ? std::string() : HostProgram().args[0];
}

void ProgramSetPath(const std::string& path) {
  HostProgram().pathOverride = path;
}

int ParamCount() {
  return HostProgram().args.empty() ? 0 : int(HostProgram().args.size()) - 1;
}

std::string ParamStr(int index) {
  if (index == 0) return ProgramPath();
  if (index < 0 || index > ParamCount()) return std::string();
  return HostProgram().args[std::size_t(index)];
}

void RegisterExitHandler(ExitHandler handler) {
  HostProgram().handlers.push_back(handler);
}

void RemoveExitHandler(ExitHandler handler) {
  for (auto it = HostProgram().handlers.rbegin(); it != HostProgram().handlers.rend(); ++it) {
    if (*it == handler) {
      HostProgram().handlers.erase(std::next(it).base());
      return;
    }
  }
}

void ProgramExit(int code) {
  HostProgram().endingCode = code;
  RunExitHandlers();
  EndProcess(code);
}

int ProgramEndingCode() {
  return HostProgram().endingCode;
}

void ProgramFail(int dosError) {
  HostProgram().endingCode = dosError;
  RunExitHandlers();
  std::string message = "Runtime error " + std::to_string(dosError);
  if (HostProgram().localLine != nullptr) HostProgram().localLine(message);
  ConsoleRender(true);
  // The local screen goes away with the terminal (or was never shown).
  ProgramTellSysop(message);
  EndProcess(dosError);
}

// A line is told once: a shutdown that fails again on its second run repeats nothing.
void ProgramTellSysop(const std::string& line) {
  for (const std::string& told : HostProgram().sysopLines)
    if (told == line) return;
  HostProgram().sysopLines.push_back(line);
}

const std::vector<std::string>& ProgramSysopLines() {
  return HostProgram().sysopLines;
}

void ProgramSetLocalLineWriter(LocalLineWriter writer) {
  HostProgram().localLine = writer;
}

void SetExitTrap(ExitTrap trap) {
  HostProgram().trap = trap;
}

void ProgramReset() {
  HostProgram().handlers.clear();
  HostProgram().sysopLines.clear();
  HostProgram().endingCode = 0;
  HostProgram().pathOverride.clear();
  HostProgram().trap = nullptr;
}
