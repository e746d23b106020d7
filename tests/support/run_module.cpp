#include "main/main.h"
#include "platform/clock.h"
#include "platform/program.h"
#include "tests/support/harness.h"

int RunModule(const std::string& moduleDir, const std::vector<std::string>& args,
              int64_t msOfDay) {
  ModuleReset();
  InstallExitTrap();
  UseVirtualClock(msOfDay);
  std::vector<std::string> words = {moduleDir + "/kragrace"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  ProgramSetPath(moduleDir + "/kragrace");
  try {
    return KragRaceMain(int(words.size()), argv.data());
  } catch (const ProgramEnded& ended) {
    return ended.code;
  }
}
