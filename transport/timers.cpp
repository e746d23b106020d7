#include "transport/timers.h"

#include "platform/host/clock.h"
#include "platform/pc/machine.h"

// All arithmetic is signed 32-bit and wraps like the original's long integers; the
// products are formed in 64 bits and cut back so that nothing overflows in C++ terms.

namespace {

constexpr int32_t kDayTicks = int32_t(kTicksPerDay);

TickSource tickSource = BiosTickCount;
TickSource standingSource = nullptr;  // nullptr: the BIOS count as it stands, read directly
uint32_t startCount = 0;

constexpr int32_t Wrap32(int64_t value) {
  return int32_t(uint32_t(uint64_t(value)));
}

// The count of ticks since midnight, read once.
int32_t Now() {
  return int32_t(tickSource());
}

int32_t TicksLeftAt(const TickTimer& timer, int32_t now) {
  const int32_t left = now >= timer.startTick ? Wrap32(int64_t(timer.endTick) - now)
                                              : Wrap32(int64_t(timer.endTick) - kDayTicks - now);
  return left < 0 ? 0 : left;
}

// The count at which a timer not yet expired by now expires, in today's count (after
// midnight when the count has fallen back to 0 since the timer started, and then beyond the
// day's last tick when it expires tomorrow); -1 when it has expired.
int64_t ExpiresAt(const TickTimer& timer, int32_t now) {
  if (now > timer.endTick) return -1;
  int64_t expiresAt = int64_t(timer.endTick) + 1;
  if (now < timer.startTick) {
    // The count has fallen back to 0 at midnight since the timer started.
    if (Wrap32(int64_t(now) + kDayTicks) > timer.endTick) return -1;
    expiresAt -= kDayTicks;
  }
  return expiresAt;
}

}  // namespace

void TimerSetTickSource(TickSource source) {
  tickSource = source ? source : BiosTickCount;
  standingSource = tickSource == BiosTickCount ? nullptr : tickSource;
}

int32_t TimerNowStanding() {
  return int32_t(standingSource == nullptr ? BiosTickCountNow() : standingSource());
}

int32_t SecondsToTicks(int32_t seconds) {
  return Wrap32(int64_t(seconds) * 1675) / 92;
}

int32_t TicksToSeconds(int32_t ticks) {
  return Wrap32((int64_t(ticks) + 9) * 92) / 1675;
}

void TimerStart(TickTimer& timer, int32_t ticks) {
  if (ticks > kDayTicks) ticks = kDayTicks;
  ++startCount;
  const int32_t now = Now();
  timer.startTick = now;
  timer.endTick = Wrap32(int64_t(now) + ticks);
}

uint32_t TimerStartCount() {
  return startCount;
}

void TimerStartSeconds(TickTimer& timer, int32_t seconds) {
  TimerStart(timer, SecondsToTicks(seconds));
}

bool TimerExpired(const TickTimer& timer) {
  return TimerExpiredAt(timer, Now());
}

bool TimerExpiredAt(const TickTimer& timer, int32_t now) {
  const int64_t expiresAt = ExpiresAt(timer, now);
  if (expiresAt < 0) return true;
  // The machine's idle waits end in time for it (one that expires after midnight is
  // looked at again by then).
  if (expiresAt < kDayTicks) MachineWatchTick(uint32_t(expiresAt));
  return false;
}

int32_t TimerWatchTickAt(const TickTimer& timer, int32_t now) {
  const int64_t expiresAt = ExpiresAt(timer, now);
  return expiresAt >= 0 && expiresAt < kDayTicks ? int32_t(expiresAt) : -1;
}

int32_t TimerTicksLeft(const TickTimer& timer) {
  return TicksLeftAt(timer, Now());
}

int32_t TimerSecondsLeft(const TickTimer& timer) {
  return TicksToSeconds(TimerTicksLeft(timer));
}

int32_t TimerSecondsLeftAt(const TickTimer& timer, int32_t now) {
  return TicksToSeconds(TicksLeftAt(timer, now));
}

int32_t TimerWatchSecondsLeft(const TickTimer& timer, int32_t now) {
  const int32_t left = TicksLeftAt(timer, now);
  if (left == 0) return now;
  const int32_t seconds = TicksToSeconds(left);
  // A second holds at most 19 ticks: the count changes within that many.
  int32_t ticks = 1;
  while (ticks < left && TicksToSeconds(left - ticks) == seconds) ++ticks;
  const int64_t at = int64_t(now) + ticks;
  if (at < kDayTicks) MachineWatchTick(uint32_t(at));
  return Wrap32(at);
}
