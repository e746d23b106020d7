/*
 * Draws a fixed credits page, holds it for a second, then shows kragrace.ans from the module
 * folder and returns once a key is pressed.
 */
#include <string>

#include "door/door.h"
#include "main/main.h"
#include "platform/host/clock.h"
#include "platform/pc/machine.h"

// The credits screen, then the module's title screen.
void ShowCredits() {
  const std::string aka(37, ' ');
  DoorClearScreen();
  DoorWriteLine(std::string(26, ' ') + "`%Written By `0KragRace developers");
  DoorWriteLine(aka + "`1aka. The Stable Hands");
  DoorWriteLine(aka + "`2aka. The Dust Mile Crew");
  DoorWriteLine(aka + "`3aka. Gorvald Tusk");
  DoorWriteLine(" ");
  DoorWriteLine(" ");
  // Both texts come from doorState, so KragRaceMain has to set them before it calls this.
  DoorWriteLine(doorState.moduleTitle + " Version " + doorState.moduleVersion);
  DoorWriteLine("");
  DoorWriteLine("");
  DoorWriteLine("  `2Please Wait...... `4 Shhhhhh.... I'm Thinking ....");
  DelayMs(1000);
  DoorShowFile(doorState.moduleDir + "kragrace.ans");
  DoorPressAnyKey();
}
