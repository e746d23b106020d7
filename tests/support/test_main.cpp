#include <gtest/gtest.h>

#include "platform/host/host.h"

// A test binary's host side (its clock, console, program state and wires) lives as long
// as the binary: boards a test keeps in a static let go of their wires after main.
int main(int argc, char** argv) {
  HostUse(new Host);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
