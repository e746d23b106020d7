/*
 * Moves bytes over a serial line by comparing stored end times with nowNs, which SerialLineStart
 * sets and SerialLineLook updates, so a look must come before the transmit, receive and DTR steps.
 * Sending runs from SerialTransmitBegin through SerialTransmitDue to SerialTransmitFinish.
 * Receiving runs from SerialReceiveNext, which hands a finished byte to the caller, to
 * SerialStore, which puts it in the ring. txLineNs and rxLineNs carry each direction's last end
 * time forward, so a slightly late look does not slow the line.
 */
#include "platform/pc/serial_line.h"

#include <algorithm>

#include "platform/host/wire.h"

bool SerialRingFull(const SerialRing& ring) {
  return ring.count >= ring.capacity;
}

// The caller checks for room first: nothing here stops count from passing capacity.
void SerialRingPush(SerialRing& ring, uint8_t byte) {
  ring.bytes[(ring.head + ring.count) % kSerialRingRoom] = byte;
  ++ring.count;
}

uint8_t SerialRingFront(const SerialRing& ring) {
  return ring.bytes[ring.head];
}

uint8_t SerialRingPop(SerialRing& ring) {
  const uint8_t byte = ring.bytes[ring.head];
  ring.head = (ring.head + 1) % kSerialRingRoom;
  --ring.count;
  return byte;
}

void SerialRingClear(SerialRing& ring) {
  ring.head = ring.count = 0;
}

namespace {

// When the next byte starts, at nowNs, on a line whose last byte ended at lineNs.
int64_t NextStart(int64_t lineNs, int64_t nowNs, int64_t charNs) {
  // With a 260416 ns character the 1 ms allowance decides: a gap of 900 us starts at lineNs, one
  // of 1100 us at nowNs.
  return nowNs - lineNs <= std::max(kSerialCatchUpNs, charNs) ? lineNs : nowNs;
}

// One character time at clockHz / divisor bits a second for a frame in LCR layout.
int64_t FrameNs(uint8_t frame, int64_t clockHz, int64_t divisor) {
  const int dataBits = 5 + (frame & 0x03);
  const int parityBits = (frame & 0x08) ? 1 : 0;
  // Stop bits in halves: 1, or 1.5 with 5 data bits, else 2.
  const int stopHalves = (frame & 0x04) ? (dataBits == 5 ? 3 : 4) : 2;
  const int frameHalves = 2 * (1 + dataBits + parityBits) + stopHalves;
  // Counting halves keeps 1.5 stop bits in whole numbers. Frame 0x03 with divisor 3 at 115200
  // gives 2 * (1 + 8) + 2 = 20 halves, so 20 * 3 * 10^9 / 230400 = 260416 ns.
  return frameHalves * divisor * 1000000000LL / (2 * std::max<int64_t>(clockHz, 1));
}

// How long a finished byte waits for room before it overruns (-1: for ever).
int64_t HoldNs(const SerialLine& line) {
  if (line.overrun == SerialOverrun::Never) return -1;
  return std::max(line.holdBeforeOverrunNs, SerialReceiveCharacterNs(line));
}

}  // namespace

void SerialLineStart(SerialLine& line, Wire* wire, const void* owner, int64_t nowUs) {
  line.wire = wire;
  line.owner = owner;
  line.nowNs = nowUs * 1000;
  line.txLineNs = line.rxLineNs = line.nowNs;
}

bool SerialLineLook(SerialLine& line, int64_t nowUs) {
  const int64_t nowNs = nowUs * 1000;
  const bool replaced = nowNs < line.nowNs;
  if (replaced) {
    line.txLineNs = line.rxLineNs = nowNs;
    // End times from the old clock are pulled back to now; otherwise a byte in flight would stay
    // busy until the new clock caught up.
    line.txDoneNs = std::min(line.txDoneNs, nowNs);
    line.rxDoneNs = std::min(line.rxDoneNs, nowNs);
    line.rxHoldSinceNs = -1;
  }
  line.nowNs = nowNs;
  return replaced;
}

int64_t SerialCharacterNs(const SerialLine& line) {
  if (line.nopace) return 0;
  return FrameNs(line.frame, line.clockHz, line.divisor == 0 ? 1 : line.divisor);
}

int64_t SerialReceiveCharacterNs(const SerialLine& line) {
  if (line.nopace && line.receiveAtTopSpeed) return FrameNs(line.frame, line.clockHz, 1);
  return SerialCharacterNs(line);
}

bool SerialConnected(const SerialLine& line) {
  return line.wire != nullptr && WireConnected(line.wire);
}

bool SerialHoldsWire(const SerialLine& line) {
  return SerialConnected(line) && WireIsClaimedBy(line.wire, line.owner);
}

// --- Transmit -------------------------------------------------------------------------

void SerialTransmitBegin(SerialLine& line, uint8_t byte, int64_t lateNs) {
  const int64_t charNs = SerialCharacterNs(line);
  const bool follows = line.nowNs - line.txLineNs <= lateNs;
  line.txBusy = true;
  line.txByte = byte;
  // After a late look this end may already be past, so SerialTransmitDue is true at once and a
  // caller's loop can send several bytes in one look.
  line.txDoneNs = (follows ? line.txLineNs : NextStart(line.txLineNs, line.nowNs, charNs)) + charNs;
}

bool SerialTransmitDue(const SerialLine& line) {
  return line.txBusy && line.txDoneNs <= line.nowNs;
}

namespace {

void EndTransmit(SerialLine& line) {
  line.txBusy = false;
  // A byte held for room on the wire left when the room came.
  line.txLineNs = line.txStalled ? line.nowNs : line.txDoneNs;
  line.txStalled = false;
}

}  // namespace

bool SerialTransmitFinish(SerialLine& line, bool silent) {
  if (SerialHoldsWire(line)) {
    if (!WireCanSend(line.wire)) {
      // txBusy stays set so the caller can try again; the flag makes EndTransmit date the line's
      // end from the look that succeeds, not from txDoneNs.
      line.txStalled = true;
      return false;
    }
    if (!silent) WireSend(line.wire, line.txByte);
  }
  EndTransmit(line);
  return true;
}

void SerialTransmitLoopBack(SerialLine& line) {
  EndTransmit(line);
}

void SerialTransmitCancel(SerialLine& line) {
  line.txBusy = line.txStalled = false;
}

int64_t SerialTransmitEndNs(const SerialLine& line, int64_t nowNs) {
  if (line.txBusy) return line.txDoneNs;
  const int64_t charNs = SerialCharacterNs(line);
  return NextStart(line.txLineNs, nowNs, charNs) + charNs;
}

bool SerialTransmitStalled(const SerialLine& line, int64_t nowNs) {
  return line.txBusy && line.txDoneNs <= nowNs && SerialHoldsWire(line) && !WireCanSend(line.wire);
}

// --- Receive --------------------------------------------------------------------------

bool SerialReceiveNext(SerialLine& line, bool listening, uint8_t& byte) {
  const int64_t charNs = SerialReceiveCharacterNs(line);
  if (!line.rxBusy) {
    if (!listening || line.wire == nullptr || WireAvailable(line.wire) == 0) return false;
    line.rxByte = WireTake(line.wire);
    line.rxBusy = true;
    line.rxDoneNs = NextStart(line.rxLineNs, line.nowNs, charNs) + charNs;
  }
  if (line.rxDoneNs > line.nowNs) return false;
  if (SerialRingFull(line.received)) {
    // The hold counts from the look that first finds the ring full, not from rxDoneNs, so a late
    // look takes none of the program's time to read.
    if (line.rxHoldSinceNs < 0) line.rxHoldSinceNs = line.nowNs;
    const int64_t hold = HoldNs(line);
    if (hold < 0 || line.nowNs - line.rxHoldSinceNs < hold) return false;
  }
  line.rxHoldSinceNs = -1;
  line.rxBusy = false;
  line.rxLineNs = line.rxDoneNs;
  // After an expired hold the ring is still full here; the overrun itself happens when the caller
  // passes this byte to SerialStore.
  byte = line.rxByte;
  return true;
}

void SerialStore(SerialLine& line, uint8_t byte) {
  SerialRing& ring = line.received;
  if (!SerialRingFull(ring)) {
    SerialRingPush(ring, byte);
    return;
  }
  line.overrunSeen = true;
  if (line.overrun == SerialOverrun::ReplaceNewest && ring.count > 0)
    ring.bytes[(ring.head + ring.count - 1) % kSerialRingRoom] = byte;
}

// --- DTR ------------------------------------------------------------------------------

void SerialSetDtr(SerialLine& line, bool high) {
  line.dtr = high;
  if (high) {
    line.dtrLowSinceNs = -1;
    return;
  }
  // Only the first low call stamps the time, so repeated calls do not restart the wait. The
  // hang-up is tested only inside this function, so it must be called again while DTR stays low.
  if (line.dtrLowSinceNs < 0) line.dtrLowSinceNs = line.nowNs;
  if (line.wire != nullptr && WireOwnsConnection(line.wire) && WireConnected(line.wire) &&
      line.nowNs - line.dtrLowSinceNs >= kSerialDtrHangUpUs * 1000)
    WireHangUp(line.wire);
}

// --- The machine's next look ----------------------------------------------------------

int64_t SerialUntilUs(int64_t atNs, int64_t nowNs) {
  // Rounding up keeps a wake from coming before the event: 1500 ns ahead gives 2 us, not 1.
  return atNs <= nowNs ? 0 : (atNs - nowNs + 999) / 1000;
}

int64_t SerialLineNextEventUs(const SerialLine& line, bool listening, int64_t nowUs) {
  const int64_t nowNs = nowUs * 1000;
  int64_t next = -1;
  auto consider = [&next](int64_t us) {
    if (us >= 0 && (next < 0 || us < next)) next = us;
  };
  if (line.rxBusy) {
    const int64_t hold = HoldNs(line);
    // A byte held by a full ring under SerialOverrun::Never has hold -1 and adds no time here:
    // room in the ring moves it, not the clock.
    if (line.rxHoldSinceNs < 0)
      consider(SerialUntilUs(line.rxDoneNs, nowNs));
    else if (hold >= 0)
      consider(SerialUntilUs(line.rxHoldSinceNs + hold, nowNs));
  } else if (listening && line.wire != nullptr && WireAvailable(line.wire) > 0) {
    consider(0);
  }
  if (line.dtrLowSinceNs >= 0 && line.wire != nullptr && WireOwnsConnection(line.wire) &&
      WireConnected(line.wire))
    consider(SerialUntilUs(line.dtrLowSinceNs + kSerialDtrHangUpUs * 1000, nowNs));
  if (line.wire != nullptr) {
    consider(WireNextWriteUs(line.wire, nowUs));
    consider(WireNextEndUs(line.wire, nowUs));
  }
  return next;
}
