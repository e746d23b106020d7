#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/remote_rig.h"

// A remote caller for the module run in process under the virtual clock: one end of a
// socket pair is the module's COM1 (fd:N with the options given), the other end is read
// and answered from the machine's idle wait. The whole visit runs in the test's thread and
// in virtual time, so a test can move the clock at an exact point of the visit.
//
// The idle wait behind a key read and behind a full transmit buffer runs the script; a
// press-any-key wait in remote operation only lets time pass, so every press-any-key
// prompt is answered with a blank by the caller's side on its own.

// One step of the caller's script: when `waitFor` has arrived (an empty text: at once), the
// keys are typed and then the action runs; after an action the module runs on until its
// next idle wait before the next step.
struct StressStep {
  std::string waitFor;
  std::string keys;
  std::function<void()> action;
};

class StressLine {
 public:
  explicit StressLine(const std::string& options);  // e.g. "nopace" or "baud=2400"
  ~StressLine();
  StressLine(const StressLine&) = delete;
  StressLine& operator=(const StressLine&) = delete;

  // Runs the module for the site's caller on node 1 with the host directory as the working
  // directory, the virtual clock starting at msOfDay; returns the exit code.
  int Run(const RemoteSite& site, const std::vector<StressStep>& steps,
          int64_t msOfDay = 12 * 3600 * 1000);

  // The caller goes away: the connection is closed from the caller's side.
  void HangUp();

  // What the caller received, escape sequences left out.
  std::string text() const;
  // How many steps ran.
  std::size_t stepsDone() const;

 private:
  int callerFd_ = -1;
  int moduleFd_ = -1;
  std::shared_ptr<struct StressLineState> state_;
};

// The remaining seconds of the caller's time limit, from the module's own timer.
int32_t TimeLimitSecondsLeft();
// The status line's time field (row 25, columns 70 to 78) as the sysop sees it.
std::string StatusTimeField();
