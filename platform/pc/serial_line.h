#pragma once
#include <cstdint>

struct Wire;

// One serial line between a port on the emulated PC and its wire, as the UART model and
// the resident FOSSIL driver both drive it: the line's speed and frame, a byte on its way
// out and one on its way in (each taking one character time, started where the last one
// ended when the machine looks within the catch-up allowance), the receive ring the
// program reads from (with an overrun when a byte finds no room for too long), and DTR,
// whose long drop hangs up a connection the module opened itself.
//
// The model owning the line sets the clock with SerialLineLook at each advance, moves
// bytes with the transmit and receive functions, and tells the machine when to look again
// with SerialLineNextEventUs. The line knows nothing of registers or functions.

// How long DTR must stay low before a connection the module opened itself is hung up.
constexpr int64_t kSerialDtrHangUpUs = 500000;

// A byte that follows its predecessor within this much of the machine's time (or one
// character time, when that is longer) starts where that one ended: a program that answers
// a little late (or a machine that looks a little late) still keeps the line busy, and the
// line never runs faster than its speed.
constexpr int64_t kSerialCatchUpNs = 1000000;

// The most a receive ring holds (the FOSSIL driver's input buffer); a UART's ring holds
// one byte (RBR) or a FIFO's worth.
constexpr int kSerialRingRoom = 2048;

// A first-in first-out ring of bytes holding at most `capacity` (up to kSerialRingRoom).
struct SerialRing {
  uint8_t bytes[kSerialRingRoom] = {};
  int head = 0, count = 0;
  int capacity = kSerialRingRoom;
};

bool SerialRingFull(const SerialRing& ring);
void SerialRingPush(SerialRing& ring, uint8_t byte);
uint8_t SerialRingFront(const SerialRing& ring);
uint8_t SerialRingPop(SerialRing& ring);
void SerialRingClear(SerialRing& ring);

// What a finished byte that finds the receive ring full does once it has waited out its
// hold: replaces the newest byte (a one-byte RBR), is lost (a FIFO), or never overruns
// and keeps waiting on the line (a driver's buffer, the wire holds the rest).
enum class SerialOverrun : uint8_t { ReplaceNewest, LoseNew, Never };

struct SerialLine {
  Wire* wire = nullptr;
  const void* owner = nullptr;  // the model, as it claims the wire
  bool nopace = false;          // characters move as fast as the wire takes them
  // Without pacing, bytes still come in at the top speed of the clock (a UART's receiver
  // at divisor 1), so a program's receive loop finds an end.
  bool receiveAtTopSpeed = false;

  // Speed: clockHz / divisor bits a second; frame: data, stop and parity bits in the
  // layout of a UART's line control register (bits 1-0 data bits - 5, bit 2 more stop
  // bits, bit 3 parity).
  int64_t clockHz = 115200;
  uint16_t divisor = 3;
  uint8_t frame = 0x03;

  // The byte on its way out: finishing at txDoneNs; txLineNs is when the last one ended.
  bool txBusy = false;
  uint8_t txByte = 0;
  int64_t txDoneNs = 0, txLineNs = 0;
  bool txStalled = false;  // the finished byte waited for room on the wire

  // The byte on its way in, and the ring the program reads.
  bool rxBusy = false;
  uint8_t rxByte = 0;
  int64_t rxDoneNs = 0, rxLineNs = 0;
  int64_t rxHoldSinceNs = -1;  // a finished byte has been waiting for room since then
  SerialRing received;
  SerialOverrun overrun = SerialOverrun::Never;
  int64_t holdBeforeOverrunNs = 0;  // at least one character time
  bool overrunSeen = false;         // a byte was lost or replaced; cleared by the model

  bool dtr = true;
  int64_t dtrLowSinceNs = -1;

  int64_t nowNs = 0;  // the machine's time at the last look
};

// Starts a line on wire (nullptr: nothing plugged in) for owner at the machine's time.
void SerialLineStart(SerialLine& line, Wire* wire, const void* owner, int64_t nowUs);

// The machine looks at the line at nowUs. True when its clock went back (replaced): the
// line starts afresh from now.
bool SerialLineLook(SerialLine& line, int64_t nowUs);

// One character time at the line's speed and frame, in nanoseconds (0 without pacing),
// and the same for the receiver (which never runs faster than the clock).
int64_t SerialCharacterNs(const SerialLine& line);
int64_t SerialReceiveCharacterNs(const SerialLine& line);

// True while the wire is there and connected, and while the line's owner holds it.
bool SerialConnected(const SerialLine& line);
bool SerialHoldsWire(const SerialLine& line);

// --- Transmit -------------------------------------------------------------------------

// Puts byte on the idle line. It follows the line's last byte (ends one character time
// after it) when that ended within the catch-up allowance of now, or within lateNs (the
// machine chose to look that late); else it ends one character time from now.
// kSerialBackToBack: it follows in any case (it was waiting when the last one ended).
constexpr int64_t kSerialBackToBack = INT64_MAX;
void SerialTransmitBegin(SerialLine& line, uint8_t byte, int64_t lateNs = 0);
// True when the byte on the line has finished by now.
bool SerialTransmitDue(const SerialLine& line);
// Hands the finished byte to the wire (not while `silent`: a break is on the line); false
// when the wire has no room yet, and the byte then leaves when room comes. A line whose
// owner does not hold the wire drops the byte.
bool SerialTransmitFinish(SerialLine& line, bool silent);
// Ends the byte on the line without sending it (loop-back: the model takes it round).
void SerialTransmitLoopBack(SerialLine& line);
// Takes the byte off the line unsent (its buffer was purged).
void SerialTransmitCancel(SerialLine& line);
// When the byte on the line ends, or one put on the idle line at nowNs would.
int64_t SerialTransmitEndNs(const SerialLine& line, int64_t nowNs);
// The byte on the line has finished by nowNs and waits for room on the wire: only room
// moves it, not time.
bool SerialTransmitStalled(const SerialLine& line, int64_t nowNs);

// --- Receive --------------------------------------------------------------------------

// Moves bytes from the wire (while `listening`) toward the receive ring, one character
// time apart, and hands each finished one to the caller: true with byte set. A finished
// byte that finds the ring full waits the hold, then overruns as the line's overrun says
// (the caller is not handed it). A ring of one byte takes at most one a look.
bool SerialReceiveNext(SerialLine& line, bool listening, uint8_t& byte);
// Stores a byte in the receive ring; a full ring overruns as the line's overrun says.
void SerialStore(SerialLine& line, uint8_t byte);

// --- DTR ------------------------------------------------------------------------------

// The level of DTR as the port drives it; held low kSerialDtrHangUpUs, it hangs up a
// connection the module opened itself.
void SerialSetDtr(SerialLine& line, bool high);

// --- The machine's next look ----------------------------------------------------------

// Microseconds from nowUs until the receiver, DTR or the wire's gathered output need a
// look (0: now, -1: nothing waits). Transmit times are the model's to add.
int64_t SerialLineNextEventUs(const SerialLine& line, bool listening, int64_t nowUs);

// Microseconds from nowNs until atNs, rounded up (0 when past).
int64_t SerialUntilUs(int64_t atNs, int64_t nowNs);
