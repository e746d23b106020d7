#pragma once
#include <string>

// The program's own path, its parameters, and the only way it ends.

void ProgramSetArgs(int argc, char** argv);
std::string ProgramPath();  // full path of the executable file
// Tests: the executable's path as the module should see it (its directory is moduleDir).
void ProgramSetPath(const std::string& path);
int ParamCount();           // number of parameters after the program name
std::string ParamStr(int index);  // 1-based; empty beyond ParamCount

// Exit handlers run in reverse order of registration when the program ends.
using ExitHandler = void (*)();
void RegisterExitHandler(ExitHandler handler);
void RemoveExitHandler(ExitHandler handler);

// Runs the exit handlers, restores the terminal and ends the process with code.
[[noreturn]] void ProgramExit(int code);

// A failed file operation: the exit handlers run, then the error number is shown on the
// local console, and the program ends with that number as its exit code.
[[noreturn]] void ProgramFail(int dosError);

// Tests: called with the exit code instead of ending the process, after the exit handlers
// ran. It must not return (the test harness throws to get back to the test).
using ExitTrap = void (*)(int code);
void SetExitTrap(ExitTrap trap);

// Clears the exit-handler chain (tests, between runs of the module in one process).
void ProgramReset();
