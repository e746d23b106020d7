#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/harness.h"

// What every fuzz target needs: a scratch directory that lives as long as the process,
// the module's end trapped, and a check that a run gave back every descriptor it opened.

// The process's scratch directory (on /dev/shm), made on first use.
const ScratchDir& FuzzDir();

// Runs f with the scratch directory as the working directory, so that files the module
// writes "here" land in it; the fuzzer's own relative paths work again afterwards.
void FuzzEnterDir();
void FuzzLeaveDir();
template <typename F>
auto FuzzInDir(F f) {
  FuzzEnterDir();
  const auto result = f();
  FuzzLeaveDir();
  return result;
}

// Writes bytes as a file in the scratch directory and gives its path.
std::string FuzzWrite(const std::string& name, const uint8_t* data, std::size_t size);

// Runs f with the exit trap installed: the exit code when the module ended the program,
// or kFuzzReturned when f returned.
constexpr int kFuzzReturned = kProgramWentOn;
template <typename F>
int FuzzExitCode(F f) {
  InstallExitTrap();
  return ExitCodeOf(f);
}

// Ends the process with a report when a property of the code under test does not hold
// (libFuzzer keeps the input that did it).
void FuzzRequire(bool holds, const char* what);

// Fails when a file in the scratch directory is still open: the code under test opened it
// and never closed it.
void FuzzRequireNoOpenFiles();
