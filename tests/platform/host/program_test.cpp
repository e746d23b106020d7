/*
 * Checks how a program ends and how it learns its path and arguments. Handlers append a letter to
 * a shared trace, so its text gives the order in which they ran. The exit trap turns the end of
 * the program into an exception, which EndCode catches to return the code, letting a test go on
 * and inspect the trace or the screen.
 */
#include "platform/host/program.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/pc/video.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"

namespace {

std::string trace;

void HandlerA() {
  trace += 'A';
}
void HandlerB() {
  trace += 'B';
}
void HandlerC() {
  trace += 'C';
}
void HandlerExitsAgain() {
  trace += 'X';
  ProgramExit(7);
}

class Program : public ::testing::Test {
 protected:
  MachineRig rig;
  void SetUp() override {
    ProgramReset();
    InstallExitTrap();
    VideoReset();
    trace.clear();
  }
  void TearDown() override { ProgramReset(); }

  // The code the program ended with under the trap, or -999 when it did not end.
  template <typename Body>
  static int EndCode(Body body) {
    try {
      body();
    } catch (const ProgramEnded& ended) {
      return ended.code;
    }
    // No test ends with this code, so a body that merely returns cannot pass for an exit.
    return -999;
  }
};

TEST_F(Program, HandlersRunNewestFirstAndOnlyOnce) {
  RegisterExitHandler(HandlerA);
  RegisterExitHandler(HandlerB);
  RegisterExitHandler(HandlerC);
  RemoveExitHandler(HandlerB);
  // B was removed, so the newest, C, runs first and then A.
  EXPECT_EQ(EndCode([] { ProgramExit(3); }), 3);
  EXPECT_EQ(trace, "CA");
  EXPECT_EQ(EndCode([] { ProgramExit(0); }), 0);
  EXPECT_EQ(trace, "CA") << "the chain is used up";
}

TEST_F(Program, EndingAgainInsideAHandlerCarriesOnWithTheRest) {
  RegisterExitHandler(HandlerA);
  RegisterExitHandler(HandlerExitsAgain);
  RegisterExitHandler(HandlerC);
  // C runs, X calls ProgramExit(7) from inside the chain, and A still follows; 7 replaces the 0
  // given first.
  EXPECT_EQ(EndCode([] { ProgramExit(0); }), 7) << "the newest code wins";
  EXPECT_EQ(trace, "CXA");
}

TEST_F(Program, FailureShowsTheErrorAfterTheHandlers) {
  RegisterExitHandler(HandlerA);
  // Leaves the cursor in the middle of row 1, so the error text has to start a new row.
  VideoWriteChar('x');
  EXPECT_EQ(EndCode([] { ProgramFail(101); }), 101);
  EXPECT_EQ(trace, "A");
  EXPECT_EQ(ScreenRow(1), "x");
  EXPECT_EQ(ScreenRow(2), "Runtime error 101");
}

TEST_F(Program, PathAndParameters) {
  ProgramSetPath("/opt/mod/kragrace");
  std::string words[] = {"kragrace", "3", "/srv/krag/"};
  char* argv[] = {words[0].data(), words[1].data(), words[2].data(), nullptr};
  ProgramSetArgs(3, argv);
  EXPECT_EQ(ProgramPath(), "/opt/mod/kragrace") << "setting the arguments keeps the path";
  // The program name is not counted: three words give two parameters, and an index past the last
  // gives an empty string.
  EXPECT_EQ(ParamCount(), 2);
  EXPECT_EQ(ParamStr(1), "3");
  EXPECT_EQ(ParamStr(2), "/srv/krag/");
  EXPECT_EQ(ParamStr(3), "");
  ProgramReset();
  EXPECT_NE(ProgramPath(), "/opt/mod/kragrace");
  EXPECT_NE(ProgramPath().find("platform_host_tests"), std::string::npos) << ProgramPath();
}

}  // namespace
