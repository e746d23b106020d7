#include "platform/host/host.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

bool Holds(const Host& host, const Wire* wire) {
  return std::find(host.wires.open.begin(), host.wires.open.end(), wire) != host.wires.open.end();
}

// The clock, the program's state and the open wires belong to the host in use: a second
// host starts afresh, and the first finds its own as it left them.
TEST(HostTest, EachHostKeepsItsOwnClockProgramAndWires) {
  Host& first = HostCurrent();
  const bool firstVirtual = ClockIsVirtual();
  const std::string firstPath = ProgramPath();
  {
    Host second;
    Host* const previous = HostUse(&second);
    EXPECT_EQ(previous, &first);
    EXPECT_FALSE(ClockIsVirtual());
    UseVirtualClock(1000);
    AdvanceVirtualClock(500);
    EXPECT_EQ(ClockMsOfDay(), 1500);
    ProgramSetPath("/elsewhere/kragrace");
    Wire* const wire = WireOpenMemory();
    EXPECT_TRUE(Holds(second, wire));
    EXPECT_FALSE(Holds(first, wire));

    HostUse(&first);
    EXPECT_EQ(ClockIsVirtual(), firstVirtual);
    EXPECT_EQ(ProgramPath(), firstPath);
    HostUse(&second);
    EXPECT_EQ(ClockMsOfDay(), 1500) << "the second host's clock stood while it was not in use";
    WireClose(wire);
    EXPECT_TRUE(second.wires.open.empty());
    HostUse(&first);
  }
  EXPECT_TRUE(HostInUse());
  EXPECT_EQ(&HostCurrent(), &first);
}

// A host that goes while in use leaves none in use (the C library's exit handlers check).
TEST(HostTest, AHostThatGoesIsNoLongerInUse) {
  Host* const first = &HostCurrent();
  {
    Host passing;
    HostUse(&passing);
  }
  EXPECT_FALSE(HostInUse());
  HostUse(first);
}

}  // namespace
