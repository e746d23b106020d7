#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/host/dos_files.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"
#include "tests/support/hostile_rig.h"

// Files and directories the module may read but not write, as a sysop's permissions can
// leave them: the step that needs to write ends the program with "access denied" (5) and
// the file keeps its bytes; a file that is only read does not matter.

namespace {

constexpr int kNotOrdinary = 78;

struct ReadOnlyCase {
  const char* name;
  std::function<void(LocalVisit&)> setup;  // writes the files, then takes write permission away
  std::vector<std::string> keys;
  int code;
};

const std::vector<std::string> kToTown = {" ", "T"};

TEST(ReadOnlyFiles, WritingWhatMayOnlyBeReadIsAccessDenied) {
  const RaceRecord caller{1, 1, 1};
  const ReadOnlyCase cases[] = {
      {"the module's player file",
       [&](LocalVisit& v) {
         v.module.write("plyrace.dat", RaceFileBytes({caller}));
         chmod(v.module.file("plyrace.dat").c_str(), 0444);
       },
       kToTown, 5},
      {"the headstones",
       [](LocalVisit& v) {
         v.module.write("grave.dat", DosText({"an old stone"}));
         chmod(v.module.file("grave.dat").c_str(), 0444);
       },
       {" ", "G", "W", "Not for long\r", "R", "T"},
       5},
      {"the module directory on a first visit",
       [](LocalVisit& v) { chmod(v.module.path().c_str(), 0555); }, kToTown, 5},
      {"the host's player file",
       [](LocalVisit& v) { chmod(v.host.file("PLAYER.DAT").c_str(), 0444); }, kToTown, 5},
      // The ghost's marker cannot be made: the copy goes ahead unguarded, and finding no
      // marker to remove at the end of the copy is no failure.
      {"the host directory, for the ghost's marker",
       [](LocalVisit& v) { chmod(v.host.path().c_str(), 0555); },
       {" ", "G", "W", "I am a ghost.\r", "Y", "pell\r", "N", " ", "R", "T"},
       0},
      {"the configuration and the screen files (only read)",
       [](LocalVisit& v) {
         for (const char* name : {"kragrace.cfg", "kragrace.ans"})
           chmod(v.module.file(name).c_str(), 0444);
       },
       kToTown, 0},
  };
  for (const ReadOnlyCase& c : cases) {
    SCOPED_TRACE(c.name);
    LocalVisit visit;
    const std::vector<std::string> dirs = {visit.module.path(), visit.host.path(),
                                           visit.work.path()};
    for (const std::string& dir : dirs) GiveToOrdinaryUser(dir);
    c.setup(visit);
    // The drop file is written back whatever happens; the other files keep their bytes.
    FileSet before = FilesIn({dirs[0], dirs[1]});
    const int code = RunInChild([&] {
      if (geteuid() == 0 && !BecomeOrdinaryUser()) return kNotOrdinary;
      std::vector<HostileStep> steps;
      for (const std::string& k : c.keys) steps.push_back({k, nullptr});
      ScriptKeysPastPrompts(steps);
      return visit.Run();
    });
    chmod(visit.module.path().c_str(), 0755);
    chmod(visit.host.path().c_str(), 0755);
    if (code == kNotOrdinary) GTEST_SKIP() << "cannot run the module as an ordinary user";
    EXPECT_EQ(code, c.code);
    if (c.code != 0) {
      FileSet after = FilesIn({dirs[0], dirs[1]});
      after.erase("0/grave.lck");  // the headstones' lock companion
      after.erase("0/player.1");   // the ghost's private copy
      // The visit's line in the log, wherever the module directory may be written.
      const std::string line = after["0/kragrace.log"];
      after.erase("0/kragrace.log");
      if (c.name != std::string("the module directory on a first visit")) {
        EXPECT_TRUE(line.ends_with("\terror " + std::to_string(c.code) + "\n")) << line;
      }
      EXPECT_EQ(after, before);
    }
    EXPECT_TRUE(visit.work.exists("INFO.1"));
  }
}

}  // namespace
