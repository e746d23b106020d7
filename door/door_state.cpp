#include "door/door.h"

DoorState doorState;

void DoorReset() {
  doorState = DoorState{};
}
