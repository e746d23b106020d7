#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "data/drop_file.h"
#include "data/player_record.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/host/program.h"
#include "tests/support/door_fakes.h"
#include "tests/support/harness.h"
#include "transport/timers.h"

// The visit log: each way a visit ends, reached through the door's own paths, leaves one
// line in kragrace.log in the module folder (time, node, caller, how it ended), written by
// the exit handler as the program ends.

namespace {

// A visit on the fake line for node 7, Sir Gallop, with the log's exit handler in place
// (and a host's player file for the aborts to save the caller's record in).
void StartVisit(const ScratchDir& module) {
  StartDoorForTest(true);
  module.write("PLAYER.DAT", std::string(kPlayerRecordSize * 2, '\x05'));
  doorState.playerFilePath = module.file("PLAYER.DAT");
  doorState.moduleDir = module.path() + "/";
  doorState.nodeText = "7";
  dropInfo.firstName = "Sir";
  dropInfo.lastName = "Gallop";
  doorState.dropFileRead = true;
  RegisterExitHandler(WriteVisitLog);
}

const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t([^\t\n]*)\t([^\t\n]*)\t([^\t\n]*)\n)");

struct EndingCase {
  const char* name;
  void (*end)();
  const char* ending;
  int code;
};

TEST(VisitLog, EachEndingLeavesItsLine) {
  const EndingCase cases[] = {
      {"time limit",
       [] {
         AdvanceVirtualClock(3601 * 1000);
         TimerStartSeconds(doorState.inactivityTimer, 180);
         PutChar('x');
       },
       "time limit", 0},
      {"dropped carrier",
       [] {
         fakeLine.carrier = false;
         DoorReadKey();
       },
       "dropped carrier", 0},
      {"keyboard time-out",
       [] {
         AdvanceVirtualClock(181 * 1000);
         DoorReadKey();
       },
       "keyboard time-out", 0},
      {"sysop F10",
       [] {
         ScriptDoorKeys({SysopKey(0x44)});
         DoorReadKey();
       },
       "sysop F10", 0},
      {"a character the port refuses",
       [] {
         fakeLine.putResult = kPortOverflow;
         PutChar('x');
       },
       "line error", 0},
      {"a failed file operation", [] { ProgramFail(5); }, "error 5", 5},
      {"a start that cannot go on", [] { ProgramExit(kExitComPortUnusable); }, "error 69", 69},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir module;
    StartVisit(module);
    EXPECT_EQ(ExitCodeOf(c.end), c.code);
    std::smatch fields;
    const std::string log = module.read("kragrace.log");
    ASSERT_TRUE(std::regex_match(log, fields, kLine)) << log;
    EXPECT_EQ(fields[1], "node 7");
    EXPECT_EQ(fields[2], "Sir Gallop");
    EXPECT_EQ(fields[3], c.ending);
  }
}

// A failed shutdown ends the program again with its own code: the line tells that code.
TEST(VisitLog, TheLastCodeOfTheEndIsLogged) {
  ScratchDir module;
  StartVisit(module);
  doorState.visitEnding = VisitEnding::BackToTown;
  RegisterExitHandler([] { ProgramExit(kExitDropFileUnwritable); });
  EXPECT_EQ(ExitCodeOf([] { ProgramExit(0); }), kExitDropFileUnwritable);
  EXPECT_TRUE(module.read("kragrace.log").ends_with("\terror 67\n")) << module.read("kragrace.log");
}

// Whatever the drop file holds, a line stays one line of four fields: controls become '?',
// code page 437 letters UTF-8; before the drop file is read the caller is unknown.
TEST(VisitLog, FieldsStayOnTheirLine) {
  struct Case {
    const char* name;
    const char* node;
    bool dropFileRead;
    std::string first, last;
    const char* caller;
  };
  const Case cases[] = {
      {"controls", "3", true, "Sir\tTab", "Line\r\nEnd\x1b[2J", "Sir?Tab Line??End?[2J"},
      {"code page 437", "3", true, "Ren\x82", "M\x81ller", "Ren\xC3\xA9 M\xC3\xBCller"},
      {"no last name", "3", true, "Mononym", "", "Mononym"},
      {"no drop file yet", "", false, "Never", "Read", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir module;
    StartVisit(module);
    doorState.nodeText = c.node;
    doorState.dropFileRead = c.dropFileRead;
    dropInfo.firstName = c.first;
    dropInfo.lastName = c.last;
    doorState.visitEnding = VisitEnding::BackToTown;
    EXPECT_EQ(ExitCodeOf([] { ProgramExit(0); }), 0);
    std::smatch fields;
    const std::string log = module.read("kragrace.log");
    ASSERT_TRUE(std::regex_match(log, fields, kLine)) << log;
    EXPECT_EQ(fields[1], std::string("node ") + (*c.node ? c.node : "-"));
    EXPECT_EQ(fields[2], c.caller);
    EXPECT_EQ(fields[3], "back to town");
  }
}

// The last field of each whole line of a log.
std::vector<std::string> EndingsIn(const std::string& log) {
  std::vector<std::string> endings;
  std::size_t length = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
    endings.push_back((*it)[3]);
    length += std::size_t(it->length());
  }
  EXPECT_EQ(length, log.size()) << "whole lines only: " << log;
  return endings;
}

// Each line goes to the end of the log as it is then, and a log renamed away (a rotation)
// is made anew by the next visit while the old one keeps its lines.
TEST(VisitLog, LinesAreAppendedAndARotatedLogIsMadeAgain) {
  ScratchDir module;
  for (VisitEnding ending :
       {VisitEnding::SysopKickOff, VisitEnding::TimeLimit, VisitEnding::CarrierLost}) {
    StartVisit(module);
    doorState.visitEnding = ending;
    EXPECT_EQ(ExitCodeOf([] { ProgramExit(0); }), 0);
    if (ending == VisitEnding::SysopKickOff) {
      ASSERT_EQ(std::rename(module.file("kragrace.log").c_str(), module.file("old.log").c_str()),
                0);
    }
  }
  EXPECT_EQ(EndingsIn(module.read("old.log")), std::vector<std::string>{"sysop F10"});
  EXPECT_EQ(EndingsIn(module.read("kragrace.log")),
            (std::vector<std::string>{"time limit", "dropped carrier"}));
}

// A log that cannot be written (a folder in its place, a module folder that is gone) is
// passed over: the program ends as it would have, with its own code.
TEST(VisitLog, ALogThatCannotBeWrittenStopsNothing) {
  struct Case {
    const char* name;
    bool folderInPlace;
    void (*end)();
    int code;
  };
  const Case cases[] = {
      {"a folder named kragrace.log, back to town", true, [] { ProgramExit(0); }, 0},
      {"a folder named kragrace.log, a failed file", true, [] { ProgramFail(101); }, 101},
      {"no module folder, back to town", false, [] { ProgramExit(0); }, 0},
      {"no module folder, a failed file", false, [] { ProgramFail(101); }, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir module;
    StartVisit(module);
    if (c.folderInPlace) {
      ASSERT_EQ(mkdir(module.file("kragrace.log").c_str(), 0755), 0);
    } else {
      doorState.moduleDir = module.path() + "/gone/";
    }
    doorState.visitEnding = VisitEnding::BackToTown;
    EXPECT_EQ(ExitCodeOf(c.end), c.code);
    EXPECT_FALSE(module.exists("gone"));
  }
}

}  // namespace
