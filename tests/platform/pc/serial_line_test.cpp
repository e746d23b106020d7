#include "platform/pc/serial_line.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host/wire.h"
#include "tests/support/machine_rig.h"

namespace {

// A line at 115200 bits a second on an in-memory wire that it holds, at time 0.
struct LineRig {
  LineRig() {
    wire = WireOpenMemory();
    SerialLineStart(line, wire, &line, 0);
    WireClaim(wire, &line);
    line.divisor = 1;
  }
  ~LineRig() { WireClose(wire); }
  MachineRig rig;
  Wire* wire = nullptr;
  SerialLine line;
};

// --- Frame time -----------------------------------------------------------------------

TEST(SerialLine, CharacterTimeFollowsFrameAndSpeed) {
  SerialLine line;
  struct Case {
    uint8_t frame;
    int64_t clockHz;
    uint16_t divisor;
    int64_t ns;
  };
  const Case cases[] = {
      {0x03, 115200, 1, 86805},     // 8N1: 10 bits at 115200
      {0x03, 115200, 3, 260416},    // divisor 3: 38400
      {0x03, 115200, 0, 86805},     // divisor 0 runs as 1
      {0x1A, 2400, 1, 4166666},     // 7E1: 10 bits
      {0x04, 115200, 1, 65104},     // 5 data bits, 1.5 stop bits: 7.5 bits
      {0x07, 9600, 1, 1145833},     // 8N2: 11 bits
      {0x0F, 115200, 12, 1250000},  // 8 data, parity, 2 stop: 12 bits at 9600
  };
  for (const Case& c : cases) {
    line.frame = c.frame;
    line.clockHz = c.clockHz;
    line.divisor = c.divisor;
    EXPECT_EQ(SerialCharacterNs(line), c.ns)
        << "frame " << int(c.frame) << " divisor " << c.divisor;
  }
  line.nopace = true;
  line.divisor = 3;
  line.frame = 0x03;
  EXPECT_EQ(SerialCharacterNs(line), 0);
  EXPECT_EQ(SerialReceiveCharacterNs(line), 0);
  line.receiveAtTopSpeed = true;
  EXPECT_EQ(SerialReceiveCharacterNs(line), 86805);
}

// --- The catch-up rule ----------------------------------------------------------------

TEST(SerialLine, ANextByteStartsWhereTheLastEndedOnlyWithinTheCatchUp) {
  LineRig rig;
  SerialLine& line = rig.line;
  line.divisor = 12;  // 1041666 ns a character
  const int64_t charNs = SerialCharacterNs(line);
  struct Case {
    int64_t lateUs;  // how long after the last byte ended the machine looks
    int64_t lateNs;  // how late the machine may look on purpose
    bool startsAtLineEnd;
  };
  const Case cases[] = {
      {500, 0, true},                    // within the catch-up allowance
      {1030, 0, true},                   // one character time is the allowance (over 1 ms)
      {1500, 0, false},                  // too late: the line stood idle
      {2500, 3000000, true},             // the machine chose to look this late
      {3500, 3000000, false},            // later still
      {50000, kSerialBackToBack, true},  // a byte waiting when the last ended follows at once
  };
  int64_t nowUs = 0;
  for (const Case& c : cases) {
    SerialLineLook(line, nowUs);
    SerialTransmitBegin(line, 'x');
    const int64_t endNs = line.txDoneNs;
    nowUs = endNs / 1000 + c.lateUs;
    SerialLineLook(line, nowUs);
    ASSERT_TRUE(SerialTransmitDue(line));
    ASSERT_TRUE(SerialTransmitFinish(line, false));
    SerialTransmitBegin(line, 'y', c.lateNs);
    const int64_t startNs = c.startsAtLineEnd ? endNs : nowUs * 1000;
    EXPECT_EQ(line.txDoneNs, startNs + charNs) << "late " << c.lateUs << " us";
    nowUs = line.txDoneNs / 1000 + 1;
    SerialLineLook(line, nowUs);
    ASSERT_TRUE(SerialTransmitFinish(line, false));
  }
  EXPECT_EQ(WireMemoryTakeSent(rig.wire), "xyxyxyxyxyxy");
}

TEST(SerialLine, AFinishedByteWaitsForRoomOnTheWireAndLeavesWhenItComes) {
  LineRig rig;
  SerialLine& line = rig.line;
  WireMemoryLimitOutput(rig.wire, 0);  // the caller reads nothing: the wire fills
  while (WireCanSend(rig.wire)) WireSend(rig.wire, '.');
  SerialTransmitBegin(line, 'a');
  SerialLineLook(line, 200);
  EXPECT_FALSE(SerialTransmitFinish(line, false));
  EXPECT_TRUE(SerialTransmitStalled(line, 200000));
  WireMemoryLimitOutput(rig.wire, -1);
  WirePoll(rig.wire, 5000);
  SerialLineLook(line, 5000);
  EXPECT_FALSE(SerialTransmitStalled(line, 5000000));
  EXPECT_TRUE(SerialTransmitFinish(line, false));
  EXPECT_EQ(line.txLineNs, 5000000);  // it left when the room came, not when it ended
  EXPECT_EQ(WireMemoryTakeSent(rig.wire).back(), 'a');
}

// --- Receive ring and overrun ---------------------------------------------------------

TEST(SerialLine, AByteFindingTheRingFullOverrunsAsTheLineSays) {
  struct Case {
    SerialOverrun overrun;
    char ringAfter;
    bool overrunSeen;
  };
  const Case cases[] = {{SerialOverrun::ReplaceNewest, 'b', true},
                        {SerialOverrun::LoseNew, 'a', true},
                        {SerialOverrun::Never, 'a', false}};
  for (const Case& c : cases) {
    LineRig rig;
    SerialLine& line = rig.line;
    line.received.capacity = 1;
    line.overrun = c.overrun;
    line.holdBeforeOverrunNs = 2000000;
    WireMemoryFeed(rig.wire, "ab");
    WirePoll(rig.wire, 0);
    uint8_t byte = 0;
    int64_t nowUs = 0;
    for (; nowUs <= 10000; nowUs += 100) {
      SerialLineLook(line, nowUs);
      if (SerialReceiveNext(line, true, byte)) SerialStore(line, byte);
      if (!line.rxBusy && WireAvailable(rig.wire) == 0) break;
    }
    const bool never = c.overrun == SerialOverrun::Never;
    if (!never) {
      // The second byte ended at 174 us, found the ring full at 200 us and waited 2 ms.
      EXPECT_EQ(nowUs, 2200) << int(c.overrun);
    } else {
      EXPECT_TRUE(line.rxBusy);  // still on the line, waiting for room
      EXPECT_EQ(SerialLineNextEventUs(line, true, nowUs), -1);
    }
    EXPECT_EQ(line.received.count, 1);
    EXPECT_EQ(SerialRingFront(line.received), uint8_t(c.ringAfter)) << int(c.overrun);
    EXPECT_EQ(line.overrunSeen, c.overrunSeen) << int(c.overrun);
    if (never) {
      SerialRingPop(line.received);
      SerialLineLook(line, nowUs + 100);
      ASSERT_TRUE(SerialReceiveNext(line, true, byte));
      EXPECT_EQ(byte, 'b');
    }
  }
}

TEST(SerialLine, BytesComeInOneCharacterTimeApartAndNotWhileDeaf) {
  LineRig rig;
  SerialLine& line = rig.line;
  line.divisor = 12;  // 1041.7 us a character
  WireMemoryFeed(rig.wire, "xyz");
  WirePoll(rig.wire, 0);
  uint8_t byte = 0;
  EXPECT_FALSE(SerialReceiveNext(line, false, byte));
  EXPECT_EQ(SerialLineNextEventUs(line, false, 0), -1);
  EXPECT_EQ(SerialLineNextEventUs(line, true, 0), 0);  // a byte waits on the wire
  // The machine looks when the line says; each byte ends one character time after the last.
  std::string got;
  std::vector<int64_t> at;
  int64_t nowUs = 0;
  for (int looks = 0; looks < 20 && got.size() < 3; ++looks) {
    SerialLineLook(line, nowUs);
    while (SerialReceiveNext(line, true, byte)) {
      got.push_back(char(byte));
      at.push_back(nowUs);
    }
    const int64_t next = SerialLineNextEventUs(line, true, nowUs);
    if (next < 0) break;
    nowUs += next;
  }
  EXPECT_EQ(got, "xyz");
  EXPECT_EQ(at, (std::vector<int64_t>{1042, 2084, 3125}));
}

// --- DTR ------------------------------------------------------------------------------

TEST(SerialLineDtr, LowDtrHangsUpOnlyAConnectionTheModuleOpenedAndOnlyAfterAWhile) {
  struct Case {
    bool ownsFds;
    int64_t lowForUs;
    bool stillConnected;
  };
  const Case cases[] = {{true, kSerialDtrHangUpUs - 1, true},
                        {true, kSerialDtrHangUpUs, false},
                        {false, 10 * kSerialDtrHangUpUs, true}};
  for (const Case& c : cases) {
    MachineRig rig;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Wire* wire = WireOpenDescriptors(WireEndpoint::Fd, fds[0], fds[0], c.ownsFds);
    SerialLine line;
    SerialLineStart(line, wire, &line, 1000);
    SerialSetDtr(line, false);
    EXPECT_EQ(SerialLineNextEventUs(line, true, 1000), c.ownsFds ? kSerialDtrHangUpUs : -1);
    SerialLineLook(line, 1000 + c.lowForUs);
    SerialSetDtr(line, false);
    EXPECT_EQ(WireConnected(wire), c.stillConnected) << c.ownsFds << " " << c.lowForUs;
    // Raised again, DTR starts over.
    SerialSetDtr(line, true);
    EXPECT_EQ(line.dtrLowSinceNs, -1);
    WireClose(wire);
    if (!c.ownsFds) close(fds[0]);
    close(fds[1]);
    MachineReset();
  }
}

}  // namespace
