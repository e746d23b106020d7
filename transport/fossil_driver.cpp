#include "transport/fossil_driver.h"

void SelectFossilDriver() {}
