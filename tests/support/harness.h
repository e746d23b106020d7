#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The in-process test harness: the module runs inside the test binary, its end is
// trapped, time is virtual, files live in a scratch directory on a memory file system.

// Thrown by the exit trap: the module called ProgramExit (or ProgramFail) with code.
struct ProgramEnded {
  int code;
};

// Makes ProgramExit throw ProgramEnded instead of ending the test process.
void InstallExitTrap();

// What ExitCodeOf gives when the body returned instead of ending the program.
inline constexpr int kProgramWentOn = -2;

// Runs body under the exit trap: the code it ended the program with, or kProgramWentOn.
template <typename Body>
int ExitCodeOf(Body body) {
  try {
    body();
  } catch (const ProgramEnded& ended) {
    return ended.code;
  }
  return kProgramWentOn;
}

// A fresh directory (under /dev/shm when it exists), removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }  // without a trailing separator
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;  // empty when missing
  bool exists(const std::string& name) const;

 private:
  std::string path_;
};

// Reading the local screen (video memory): row y (1..25) as CP437 bytes, trailing
// blanks removed; the whole screen as 25 such rows joined by '\n'.
std::string ScreenRow(int y);
std::string ScreenText();
uint8_t ScreenAttr(int x, int y);

// A scripted keyboard: each step is typed (all its bytes at once) the next time the
// module waits for a key with nothing left in the keyboard buffer. When the script is
// used up, further waits end the run (ProgramEnded with code -1), so a test never hangs.
void ScriptKeys(const std::vector<std::string>& steps);
// How many steps the module has taken so far.
std::size_t ScriptStepsTaken();

// Runs the whole module in process as `kragrace node hostDir`, with its executable taken
// to live in moduleDir, under the virtual clock starting at msOfDay. Returns the exit
// code. Every module-wide state is reset first. A local visit runs unpaced unless the test
// gives localBaud, the KRAGRACE_LOCAL_BAUD of the run (the variable is as before afterwards).
int RunModule(const std::string& moduleDir, const std::vector<std::string>& args,
              int64_t msOfDay = 12 * 3600 * 1000, const std::string& localBaud = "off");

// Path of the built kragrace executable, the folder that holds it (the build directory,
// with the assets beside it and tools/ below it), and of the shared test data (may be absent).
std::string KragraceBinary();
std::string BinaryDir();
// Copies a file byte for byte, creating the copy with mode; false when anything failed.
bool CopyFile(const std::string& from, const std::string& to, unsigned mode);
std::string SharedTestData(const std::string& relative);
