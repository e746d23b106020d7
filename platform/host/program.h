#pragma once
#include <string>
#include <vector>

// The program's own path, its parameters, and the only way it ends.

void ProgramSetArgs(int argc, char** argv);
std::string ProgramPath();  // full path of the executable file
// Tests: the executable's path as the module should see it (its directory is moduleDir).
void ProgramSetPath(const std::string& path);
int ParamCount();                 // number of parameters after the program name
std::string ParamStr(int index);  // 1-based; empty beyond ParamCount

// Exit handlers run in reverse order of registration when the program ends.
using ExitHandler = void (*)();
void RegisterExitHandler(ExitHandler handler);
void RemoveExitHandler(ExitHandler handler);

// Runs the exit handlers, restores the terminal and ends the process with code.
[[noreturn]] void ProgramExit(int code);
// The code the program is ending with, for the exit handlers (0 before the end begins; a
// handler that ends the program again changes it).
int ProgramEndingCode();

// Exit codes of a start that cannot go on; none of them is a DOS error number.
constexpr int kExitUsage = 64;               // fewer than two parameters
constexpr int kExitNodeNotANumber = 65;      // the first parameter is no number
constexpr int kExitDropFileUnreadable = 66;  // the drop file cannot be read
constexpr int kExitDropFileUnwritable = 67;  // the drop file cannot be written back
constexpr int kExitComPortOutOfRange = 68;   // the drop file names no COM port 0 to 8
constexpr int kExitComPortUnusable = 69;     // the caller's COM port cannot be opened
constexpr int kExitComSettingUnusable = 70;  // a KRAGRACE_COM<n> setting cannot be used
constexpr int kExitEndpointUnusable = 71;    // a setting's connection cannot be opened

// A line for the sysop that must outlive the local screen (what to fix when the module
// could not serve the caller): written to standard error as the program ends, after the
// terminal is given back, in the order given (a line given twice is written once).
void ProgramTellSysop(const std::string& line);
// Tests: the lines given so far.
const std::vector<std::string>& ProgramSysopLines();

// A failed file operation: the exit handlers run, then the error number is shown on the
// local console, and the program ends with that number as its exit code.
[[noreturn]] void ProgramFail(int dosError);
// Where ProgramFail shows its line on the local screen, on a line of its own (the board
// writes it into video memory); nothing is shown there while none is set.
using LocalLineWriter = void (*)(const std::string& line);
void ProgramSetLocalLineWriter(LocalLineWriter writer);

// Tests: called with the exit code instead of ending the process, after the exit handlers
// ran. It must not return (the test harness throws to get back to the test).
using ExitTrap = void (*)(int code);
void SetExitTrap(ExitTrap trap);

// Clears the exit-handler chain (tests, between runs of the module in one process).
void ProgramReset();

// The program's state, kept in the host record (platform/host/host.h).
struct ProgramState {
  std::vector<std::string> args;  // args[0] is the program name as started
  std::string pathOverride;
  std::vector<ExitHandler> handlers;
  std::vector<std::string> sysopLines;
  int endingCode = 0;
  ExitTrap trap = nullptr;
  LocalLineWriter localLine = nullptr;
};
// The program's state in the host in use (platform/host/host.cpp).
ProgramState& HostProgram();
