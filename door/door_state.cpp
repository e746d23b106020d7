#include "door/door.h"
#include "door/local_pace.h"

DoorState doorState;

void DoorReset() {
  doorState = DoorState{};
  LocalPaceReset();
}
