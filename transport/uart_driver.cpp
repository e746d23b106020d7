#include "transport/uart_driver.h"

void UartResetEntries() {}

void SelectUartDriver() {}
