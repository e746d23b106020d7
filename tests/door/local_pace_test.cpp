#include "door/local_pace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/host/program.h"
#include "tests/support/door_fakes.h"
#include "tests/support/harness.h"
#include "tests/support/host_files.h"

namespace {

constexpr char kSetting[] = "KRAGRACE_LOCAL_BAUD";
constexpr int64_t kBurstMs = 20;  // how far the screen may run ahead before it waits

// The setting for the length of a test; nullptr leaves it unset.
class Setting {
 public:
  explicit Setting(const char* value) {
    const char* old = std::getenv(kSetting);
    wasSet_ = old != nullptr;
    if (wasSet_) old_ = old;
    if (value != nullptr) {
      setenv(kSetting, value, 1);
    } else {
      unsetenv(kSetting);
    }
  }
  ~Setting() {
    if (wasSet_) {
      setenv(kSetting, old_.c_str(), 1);
    } else {
      unsetenv(kSetting);
    }
  }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  bool wasSet_ = false;
  std::string old_;
};

// The door at the console with the setting read, as the program starts a local visit.
void StartLocalVisit(const char* setting) {
  StartDoorForTest(false);
  Setting s(setting);
  LocalPaceReadSetting();
  LocalPaceStart();
}

// Milliseconds of machine time that f takes.
template <typename F>
int64_t MsTaken(F f) {
  const int64_t start = ClockMonotonicMs();
  f();
  return ClockMonotonicMs() - start;
}

// The line time of count characters at baud (10 bits each), in milliseconds.
int64_t LineMs(int64_t count, int64_t baud) {
  return count * 10 * 1000 / baud;
}

struct SettingCase {
  const char* name;
  const char* value;  // nullptr: not set
  int64_t baud;       // 0: no pacing
  bool toldSysop;     // the value is no speed
};

class LocalPaceSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(LocalPaceSetting, CharactersTakeTheirLineTime) {
  const SettingCase& c = GetParam();
  StartLocalVisit(c.value);
  const std::string text(960, 'x');
  const int64_t taken = MsTaken([&] { DoorWrite(text); });
  if (c.baud == 0) {
    EXPECT_EQ(taken, 0);
  } else {
    // The last moment's worth may still be on its way when the writing ends.
    EXPECT_LE(taken, LineMs(960, c.baud));
    EXPECT_GT(taken, LineMs(960, c.baud) - kBurstMs);
  }
  bool told = false;
  for (const std::string& line : ProgramSysopLines())
    told |= line.find(std::string(kSetting) + "=" + (c.value ? c.value : "") +
                      " is not a line speed") != std::string::npos;
  EXPECT_EQ(told, c.toldSysop);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LocalPaceSetting,
    ::testing::Values(
        SettingCase{"Unset", nullptr, 38400, false}, SettingCase{"Empty", "", 38400, false},
        SettingCase{"Default", "38400", 38400, false}, SettingCase{"Slower", "2400", 2400, false},
        SettingCase{"Slowest", "50", 50, false}, SettingCase{"Fastest", "115200", 115200, false},
        SettingCase{"Off", "off", 0, false}, SettingCase{"OffInCapitals", "OFF", 0, false},
        SettingCase{"Zero", "0", 0, false}, SettingCase{"NotANumber", "fast", 38400, true},
        SettingCase{"TooSlow", "49", 38400, true}, SettingCase{"TooFast", "115201", 38400, true},
        SettingCase{"Negative", "-2400", 38400, true},
        SettingCase{"TrailingText", "2400bps", 38400, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Colours and cursor moves, the stuff of the race: a caller gets an escape sequence for each.
void DrawHorses() {
  for (int step = 0; step < 300; ++step) {
    const uint8_t lane = uint8_t(1 + step % 8);
    DoorGotoXY(uint8_t(1 + step % 78), uint8_t(2 * lane));
    DoorWrite(" ");
    DoorGotoXY(uint8_t(2 + step % 78), uint8_t(2 * lane));
    DoorWrite("`" + std::to_string(lane) + "\xEA");
    if (step % 50 == 0) DoorSetColors(14, uint8_t(step % 8));
    if (step % 70 == 0) DoorSetBackground(uint8_t(step % 16));
  }
}

TEST(LocalPace, TakesTheTimeOfWhatACallerWouldBeSent) {
  StartDoorForTest(true);
  DrawHorses();
  const int64_t sent = int64_t(fakeLine.sent.size());
  ASSERT_GT(sent, 3000);  // the sequences are most of it

  StartLocalVisit("38400");
  const int64_t taken = MsTaken(DrawHorses);
  EXPECT_LE(taken, LineMs(sent, 38400));
  EXPECT_GT(taken, LineMs(sent, 38400) - kBurstMs);
}

TEST(LocalPace, ALineThatStoodIdleStartsAfresh) {
  StartLocalVisit("2400");
  DoorWrite(std::string(240, 'x'));  // a second of line time
  AdvanceVirtualClock(5000);         // a wait for a key, say: the line has sent it all
  const int64_t taken = MsTaken([] { DoorWrite(std::string(24, 'y')); });
  EXPECT_LE(taken, LineMs(24, 2400));
  EXPECT_GT(taken, LineMs(24, 2400) - kBurstMs);
}

TEST(LocalPace, ARemoteVisitIsPacedByItsLineAlone) {
  StartDoorForTest(true);
  Setting s("2400");
  LocalPaceReadSetting();
  EXPECT_EQ(MsTaken(DrawHorses), 0);  // the fake line takes every character at once
}

// Visits at the console run by the whole program: paced when asked, as before when not. (The
// race is left to the tests of the built program: under a standing clock an unpaced race may
// never end.)
TEST(LocalPace, TheProgramPacesAVisitAtTheConsoleOnlyWhenAsked) {
  struct Run {
    int64_t ms = 0;
    std::string screen;
  };
  auto visit = [](const std::vector<std::string>& keys, const char* localBaud) {
    LocalVisit v;
    ScriptKeys(keys);
    UseVirtualClock(12 * 3600 * 1000);  // the count starts from the virtual clock's
    Run run;
    int code = -1;
    run.ms = MsTaken([&] {
      code = localBaud ? RunModule(v.module.path(), {"1", v.host.path() + "/"}, 12 * 3600 * 1000,
                                   localBaud)
                       : v.Run();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ScriptStepsTaken(), keys.size());
    run.screen = ScreenText();
    return run;
  };
  const std::vector<std::string> townAndBack = {" ", "t"};
  const Run off = visit(townAndBack, "off");
  Run unasked;
  {
    // A setting in the tests' environment does not reach a test that does not ask for it.
    Setting s("38400");
    unasked = visit(townAndBack, nullptr);
  }
  const Run paced = visit(townAndBack, "38400");
  EXPECT_EQ(unasked.ms, off.ms);
  EXPECT_GT(paced.ms, off.ms);
  EXPECT_EQ(paced.screen, off.screen);
}

}  // namespace
