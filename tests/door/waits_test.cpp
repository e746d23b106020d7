/*
 * Puts the door into a blocking wait with an event already raised or about to fall due, catches
 * the program's end with ExitCodeOf, and checks the exit code, the virtual time taken, the text
 * put out and the caller's record in PLAYER.DAT. A table of wait, event and kind of visit drives
 * one parameterised test; a separate test covers the paging prompt. The signal handlers and
 * DoorSupervise are put in place before a signal is raised, since the door has to notice it from
 * inside the wait.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "data/drop_file.h"
#include "data/player_record.h"
#include "door/door.h"
#include "platform/host/clock.h"
#include "platform/host/signals.h"
#include "platform/pc/machine.h"
#include "tests/support/door_fakes.h"
#include "tests/support/harness.h"
#include "tests/support/machine_rig.h"
#include "transport/timers.h"

// Every kind of wait of the door, under the virtual clock, against every way a visit ends
// from outside: each wait ends the visit within a second of the event, the way that event
// ends it (the lost carrier and the time limit then pause a second on the sysop's screen).

namespace {

constexpr int64_t kNoticeMs = 1000;
constexpr int64_t kAbortPauseMs = 1000;
// Offset within a player record of the byte that an abort sets to zero; the test puts 5 there
// first so that the change shows.
constexpr uint16_t kSleepsAtInnOffset = 155;
constexpr char kKickOffLine[] = "Returning TO BBS, please stAND-by....";
constexpr char kCarrierMessage[] = "Carrier Dropped, returning TO BBS.";
constexpr char kTimeLimitMessage[] = "(*** Time limit exceeded ***)";

enum class DoorWait : uint8_t { Delay, RoomToSend, KeyRead, PressAnyKey };
enum class Event : uint8_t { Terminate, HangUp, CarrierLost, TimeLimit };

struct WaitCase {
  const char* name;
  DoorWait wait;
  Event event;
  bool remote;
};

// A lost carrier is paired only with remote visits and SIGHUP only with local ones. Waiting for
// room to send needs the line, so those cases are remote too.
constexpr WaitCase kCases[] = {
    {"delay_sigterm", DoorWait::Delay, Event::Terminate, true},
    {"delay_carrier", DoorWait::Delay, Event::CarrierLost, true},
    {"delay_time_limit", DoorWait::Delay, Event::TimeLimit, true},
    {"delay_local_sighup", DoorWait::Delay, Event::HangUp, false},
    {"room_to_send_sigterm", DoorWait::RoomToSend, Event::Terminate, true},
    {"room_to_send_carrier", DoorWait::RoomToSend, Event::CarrierLost, true},
    {"room_to_send_time_limit", DoorWait::RoomToSend, Event::TimeLimit, true},
    {"key_read_sigterm", DoorWait::KeyRead, Event::Terminate, true},
    {"key_read_local_sigterm", DoorWait::KeyRead, Event::Terminate, false},
    {"key_read_local_sighup", DoorWait::KeyRead, Event::HangUp, false},
    {"key_read_local_time_limit", DoorWait::KeyRead, Event::TimeLimit, false},
    {"press_any_key_local_sigterm", DoorWait::PressAnyKey, Event::Terminate, false},
    {"press_any_key_local_sighup", DoorWait::PressAnyKey, Event::HangUp, false},
    {"press_any_key_local_time_limit", DoorWait::PressAnyKey, Event::TimeLimit, false},
};

class DoorWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DoorWaits, EndTheVisitWithinASecondOfTheEvent) {
  const WaitCase& c = GetParam();
  StartDoorForTest(c.remote);
  SignalsInstall();
  MachineSetSupervisor(DoorSupervise);
  ScratchDir host;
  std::string players(2 * kPlayerRecordSize, '\1');
  // Record numbers count from 0, so the byte of record 1 lies one whole record further on.
  players[kPlayerRecordSize + kSleepsAtInnOffset] = 5;
  host.write("PLAYER.DAT", players);
  doorState.playerFilePath = host.file("PLAYER.DAT");
  dropInfo.recordNumber = 1;

  int64_t eventMs = ClockMonotonicMs();
  switch (c.event) {
    case Event::Terminate:
      raise(SIGTERM);
      break;
    case Event::HangUp:
      raise(SIGHUP);
      break;
    case Event::CarrierLost:
      fakeLine.carrier = false;
      break;
    case Event::TimeLimit:
      // Runs out during the wait, a second or so after it began.
      TimerStartSeconds(doorState.timeLimitTimer, 1);
      // The timer counts ticks, so what is left is turned into milliseconds, multiplying before
      // dividing to keep precision; the 1 makes up for rounding down.
      eventMs += TimerTicksLeft(doorState.timeLimitTimer) * kMsPerDay / kTicksPerDay + 1;
      break;
  }
  const int code = ExitCodeOf([&c] {
    switch (c.wait) {
      case DoorWait::Delay:
        // Far longer than the two seconds allowed at most, so only the event can end this wait in
        // time.
        DelayMs(30000);
        break;
      case DoorWait::RoomToSend:
        fakeLine.neverReady = true;
        PutChar('x');
        break;
      case DoorWait::KeyRead:
        DoorReadKey();
        break;
      case DoorWait::PressAnyKey:
        DoorPressAnyKey();
        break;
    }
  });
  const int64_t tookMs = ClockMonotonicMs() - eventMs;
  EXPECT_EQ(code, 0);
  // SIGTERM ends the visit as the sysop's F10 does, within 1000 ms; the other events abort it, and
  // the pause makes that 2000 ms.
  const bool aborted = c.event != Event::Terminate;
  EXPECT_LE(tookMs, kNoticeMs + (aborted ? kAbortPauseMs : 0));
  const std::string screen = ScreenText();
  if (!aborted) {
    EXPECT_NE((c.remote ? fakeLine.sent : screen).find(kKickOffLine), std::string::npos);
    EXPECT_EQ(host.read("PLAYER.DAT"), players);  // F10 leaves the record to the shutdown
  } else {
    // A local SIGHUP is expected to give the same message as a lost carrier.
    const char* message = c.event == Event::TimeLimit ? kTimeLimitMessage : kCarrierMessage;
    EXPECT_NE(screen.find(message), std::string::npos) << screen;
    EXPECT_EQ(host.read("PLAYER.DAT")[kPlayerRecordSize + kSleepsAtInnOffset], 0);
  }
  MachineReset(TestBoard());
}

INSTANTIATE_TEST_SUITE_P(Cases, DoorWaits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WaitCase>& param) {
                           // GoogleTest takes only letters, digits and underscores in these names,
                           // and they must be unique within the suite.
                           return param.param.name;
                         });

// SIGTERM can come at any line of a page; the kick-off's two lines then never stop at the
// paging prompt.
TEST(DoorWaitsEnd, TheKickOffAtTheFootOfAPageWaitsForNoKey) {
  StartDoorForTest(true);
  SignalsInstall();
  MachineSetSupervisor(DoorSupervise);
  // With 23 lines already counted, the kick-off's own lines fall at the foot of the page, where
  // output would otherwise stop at the prompt.
  doorState.lineCount = 23;
  raise(SIGTERM);
  const int64_t startMs = ClockMonotonicMs();
  EXPECT_EQ(ExitCodeOf([] { DelayMs(3000); }), 0);
  EXPECT_LE(ClockMonotonicMs() - startMs, kNoticeMs);
  EXPECT_NE(fakeLine.sent.find(kKickOffLine), std::string::npos);
  EXPECT_EQ(fakeLine.sent.find("<More>"), std::string::npos) << fakeLine.sent;
  MachineReset(TestBoard());
}

}  // namespace
