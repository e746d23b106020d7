#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/host/com_settings.h"

// The board's serial ports as the host wires them: KRAGRACE_COM1 to KRAGRACE_COM8 name the
// cable of each port (platform/host/com_settings.h); connecting one puts a UART at the
// port's address, and a FOSSIL driver for it unless the setting says nofossil.

// Installs the signals (platform/host/signals.h) and reads the cables of the machine's
// serial ports from the environment; nothing is connected yet. Returns true when a port has
// a setting: the console then waits for that connection before it takes the terminal (the
// caller may be on standard input and output, and a wait for the caller is told on standard
// error).
bool MachineStartup();

// Connects the caller's COM port once the drop file names it (comNumber 1 to 8; 0 for a
// visit at the console connects nothing). Only that port's setting, as MachineStartup read
// it, is opened: a listen: or pty waits for the caller here, stdio takes standard input and
// output. A setting or connection that cannot be used ends the program (exit codes 70 and
// 71, a line for the sysop); an unusable setting of another port is ignored with a warning
// line. The console, when MachineStartup held it back, then takes the terminal unless the
// caller is on standard input and output. Returns the settings left unconnected, each as
// KRAGRACE_COM<n>=value.
std::vector<std::string> ConnectComPort(uint8_t comNumber);

// Why COM port comIndex (0 = COM1) could not be opened with the driver the drop file asks
// for, as told by its setting in the environment: the clause of a line for the sysop that
// names the setting to change. result is the port interface's result word.
std::string ComPortTrouble(uint8_t comIndex, bool fossil, uint16_t result);

// What a wait for a caller or a connection is over by: SIGTERM, or a SIGHUP the board took
// as the caller's (the machine catches up first, as at every wait).
bool ComWaitGivesUp();
