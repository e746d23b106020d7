/*
 * Runs the module's main function inside the test process, with a scoped baud setting and a
 * virtual clock, after resetting machine and module state so that one run does not leak into the
 * next.
 */
#include <cstdlib>

#include "main/main.h"
#include "platform/host/clock.h"
#include "platform/host/program.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"

namespace {

constexpr char kLocalBaud[] = "KRAGRACE_LOCAL_BAUD";

// Sets an environment variable for a scope and puts back what it was.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    // Copied, because the setenv below may invalidate the pointer getenv gave.
    if (old != nullptr) old_ = old;
    // Tells a variable set to empty text from one not set at all, which the destructor must remove
    // again.
    wasSet_ = old != nullptr;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (wasSet_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool wasSet_ = false;
};

}  // namespace

int RunModule(const std::string& moduleDir, const std::vector<std::string>& args, int64_t msOfDay,
              const std::string& localBaud) {
  ScopedVariable pace(kLocalBaud, localBaud);
  MachineReset(TestBoard());
  ModuleStateReset();
  InstallExitTrap();
  UseVirtualClock(msOfDay);
  std::vector<std::string> words = {moduleDir + "/kragrace"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of words, so words must not grow from here on.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ProgramSetPath(moduleDir + "/kragrace");
  int code = 0;
  const int ended = ExitCodeOf([&] { code = KragRaceMain(int(words.size()), argv.data()); });
  return ended == kProgramWentOn ? code : ended;
}
