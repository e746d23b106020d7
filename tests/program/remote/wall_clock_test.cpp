#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/remote_rig.h"

// The built program while the host's wall clock steps under it: libfaketime moves the wall
// clock of the running process only (the monotonic clock stays true), from a timestamp file
// that it reads anew at every reading. The caller's visit goes on, and the drop file keeps
// the caller's minutes.

namespace {

constexpr const char* kFaketimeLibraries[] = {
    "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
    "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
    "/usr/lib/faketime/libfaketime.so.1",
};
constexpr char kZone[] = "Europe/Berlin";

std::string FaketimeLibrary() {
  for (const char* path : kFaketimeLibraries) {
    if (access(path, R_OK) == 0) return path;
  }
  return "";
}

// A UTC moment as seconds since the epoch.
time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// libfaketime's offset from the true time, in seconds, that puts the wall clock at `at`.
std::string OffsetTo(time_t at) {
  const long long offset = static_cast<long long>(at - time(nullptr));
  return (offset >= 0 ? "+" : "") + std::to_string(offset);
}

struct StepCase {
  const char* name;
  time_t startAt;      // the wall clock when the module starts (0: the true time)
  bool stepBackAtKey;  // the wall clock steps back 1 s just after a key
};

void Play(const StepCase& c, const std::string& library) {
  SCOPED_TRACE(c.name);
  RemoteSite site({.minutes = 30});
  ASSERT_TRUE(site.ready());
  const std::string stamp = site.host.file("faketime.stamp");
  site.host.write("faketime.stamp", c.startAt == 0 ? "+0" : OffsetTo(c.startAt));

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // The module's process takes the test's environment.
  const char* asan = getenv("ASAN_OPTIONS");
  const std::string asanBefore = asan ? asan : "";
  setenv("LD_PRELOAD", library.c_str(), 1);
  setenv("DONT_FAKE_MONOTONIC", "1", 1);
  setenv("FAKETIME_NO_CACHE", "1", 1);
  setenv("FAKETIME_TIMESTAMP_FILE", stamp.c_str(), 1);
  setenv("TZ", kZone, 1);
  // A sanitizer build would refuse to run with a library loaded before its own.
  setenv("ASAN_OPTIONS", (asanBefore + ":verify_asan_link_order=0").c_str(), 1);
  ModuleProcess module(site, ModuleLaunch{.com1 = "fd:3,nopace", .passFd = pair[1]});
  const auto launched = std::chrono::steady_clock::now();
  for (const char* name : {"LD_PRELOAD", "DONT_FAKE_MONOTONIC", "FAKETIME_NO_CACHE",
                           "FAKETIME_TIMESTAMP_FILE", "TZ"}) {
    unsetenv(name);
  }
  if (asan) {
    setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  close(pair[1]);
  ASSERT_TRUE(module.started());
  CallerLine caller(pair[0]);

  ASSERT_TRUE(caller.Expect(kPressAnyKey)) << caller.received();
  caller.Type(" ");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  caller.Type("s");
  ASSERT_TRUE(caller.Expect(kStablesPrompt)) << caller.received();
  if (c.stepBackAtKey) site.host.write("faketime.stamp", "-1");
  // Well past the step or the change of summer time (3 s after the start), and so past the
  // module's next look at its timers.
  const auto until = c.stepBackAtKey ? std::chrono::steady_clock::now() + std::chrono::seconds(3)
                                     : launched + std::chrono::seconds(6);
  while (module.running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(module.running()) << "the visit ended:\n" << caller.received();
  caller.Type("d");
  ASSERT_TRUE(caller.Expect(kMainMenuPrompt)) << caller.received();
  caller.Type("t");
  EXPECT_EQ(module.Wait(), 0) << module.output();
  ASSERT_TRUE(site.DropFileRewritten());
  const std::vector<std::string> drop = site.DropLines();
  ASSERT_EQ(drop.size(), 14u);
  EXPECT_EQ(drop[4], "29");  // minutes left after a visit of a few seconds
}

TEST(RemoteWallClock, StepsOfTheWallClockLeaveTheVisitAndItsMinutes) {
  if (!RemoteProgramsBuilt()) GTEST_SKIP() << "kragrace or krag_host is not built";
  const std::string library = FaketimeLibrary();
  if (library.empty()) GTEST_SKIP() << "libfaketime is not installed (Debian package faketime)";
  if (access((std::string("/usr/share/zoneinfo/") + kZone).c_str(), R_OK) != 0) {
    GTEST_SKIP() << "the time zone " << kZone << " is not installed (Debian package tzdata)";
  }
  // In that zone summer time ended at 01:00 UTC on 27 October 2024 (03:00 back to 02:00)
  // and began at 01:00 UTC on 31 March 2024 (02:00 on to 03:00); the module starts 3 s
  // before each.
  const StepCase cases[] = {
      {"NTP correction back 1 s just after a key", 0, true},
      {"summer time ends", Utc(2024, 10, 27, 0, 59, 57), false},
      {"summer time starts", Utc(2024, 3, 31, 0, 59, 57), false},
  };
  for (const StepCase& c : cases) Play(c, library);
  EXPECT_EQ(ChildProcessCount(), 0);
}

}  // namespace
