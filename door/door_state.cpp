/*
 * Defines the door's shared globals; the reset leaves dropInfo as it stands.
 */
#include "door/door.h"
#include "door/local_pace.h"

DoorState doorState;
DropInfo dropInfo;

void DoorReset() {
  doorState = DoorState{};
  LocalPaceReset();
}
