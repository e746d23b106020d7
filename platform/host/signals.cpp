#include "platform/host/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// A signal handler can reach nothing but file-scope objects of this kind, so the flags and
// the pipe live here, for the whole process, and not in a record.
volatile sig_atomic_t terminateRequested = 0;  // stays set: the visit is being ended
volatile sig_atomic_t hangUpRequested = 0;
volatile sig_atomic_t signalPipeRead = -1;
volatile sig_atomic_t signalPipeWrite = -1;

void WakeWaits() {
  if (signalPipeWrite >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(signalPipeWrite, &byte, 1);
  }
}

void OnTerminate(int) {
  terminateRequested = 1;
  WakeWaits();
}

void OnHangUp(int) {
  hangUpRequested = 1;
  WakeWaits();
}

}  // namespace

void SignalsInstall() {
  int fds[2];
  if (signalPipeRead < 0 && pipe(fds) == 0) {
    for (int fd : fds) {
      fcntl(fd, F_SETFL, O_NONBLOCK);
      fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    signalPipeRead = fds[0];
    signalPipeWrite = fds[1];
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  struct sigaction term {};
  term.sa_handler = OnTerminate;
  sigaction(SIGTERM, &term, nullptr);
  struct sigaction hup {};
  hup.sa_handler = OnHangUp;
  sigaction(SIGHUP, &hup, nullptr);
}

bool SignalTerminateRequested() {
  return terminateRequested != 0;
}

bool SignalTakeHangUp() {
  if (!hangUpRequested) return false;
  hangUpRequested = 0;
  return true;
}

void SignalsClear() {
  terminateRequested = 0;
  hangUpRequested = 0;
}

int SignalPipeFd() {
  return signalPipeRead;
}

void SignalsDrainPipe() {
  char buffer[64];
  while (signalPipeRead >= 0 && read(signalPipeRead, buffer, sizeof buffer) > 0) {
  }
}
