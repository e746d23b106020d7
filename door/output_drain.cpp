#include <cstdint>

#include "door/door.h"
#include "platform/pc/machine.h"
#include "transport/port.h"
#include "transport/timers.h"

namespace {

// The longest time output gets to leave, whatever the line's speed.
constexpr int32_t kLongestDrainMs = 3000;
// Added to the line time of what is queued; also how long a line may take nothing before
// the rest is given up (a caller who stopped reading).
constexpr int32_t kDrainMarginMs = 250;
// Bytes the transmitter may hold beyond the port's buffer.
constexpr int32_t kHeldByTransmitter = 2;
constexpr int32_t kBitsPerCharacter = 10;
// Line status: the UART's transmitter empty (LSR bit 6), the FOSSIL's output buffer empty.
constexpr uint8_t kTransmitterEmpty = 0x40;

// The most ticks a timer may run so that it has surely ended within ms: it ends one tick
// after its count, and starts part-way into a tick.
int32_t TicksWithin(int32_t ms) {
  const int32_t ticks = ms * 1675 / 92000 - 1;
  return ticks > 1 ? ticks : 1;
}

uint16_t QueuedOutput(ComPort* port) {
  uint16_t inFree = 0, outFree = 0, inUsed = 0, outUsed = 0;
  PortBufferStatus(port, inFree, outFree, inUsed, outUsed);
  return outUsed;
}

// How long what is queued takes at the line's speed, plus the margin, at most the longest.
int32_t DrainMs(ComPort* port, uint16_t queued) {
  int32_t baud = 0;
  uint8_t parity = 0, dataBits = 0, stopBits = 0;
  PortGetLine(port, baud, parity, dataBits, stopBits, false);
  if (baud <= 0) return kLongestDrainMs;
  const int64_t ms =
      (int64_t(queued) + kHeldByTransmitter) * kBitsPerCharacter * 1000 / baud + kDrainMarginMs;
  return ms < kLongestDrainMs ? int32_t(ms) : kLongestDrainMs;
}

}  // namespace

void WaitOutputSent() {
  DoorState& d = doorState;
  if (d.localOnly || d.port == nullptr) return;
  uint16_t queued = QueuedOutput(d.port);
  TickTimer limit, stalled;
  TimerStart(limit, TicksWithin(DrainMs(d.port, queued)));
  TimerStart(stalled, TicksWithin(kDrainMarginMs));
  for (;;) {
    if (!PortCarrier(d.port)) return;
    const uint16_t now = QueuedOutput(d.port);
    if (now == 0 && (PortLineStatus(d.port) & kTransmitterEmpty) != 0) return;
    if (now < queued) TimerStart(stalled, TicksWithin(kDrainMarginMs));
    queued = now;
    if (TimerExpired(limit) || TimerExpired(stalled)) return;
    IdleWait(1);
  }
}
