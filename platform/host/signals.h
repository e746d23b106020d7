#pragma once

// The signals the process takes from its host: SIGPIPE ignored (a broken connection shows as
// EPIPE); SIGTERM a request to end the visit as the sysop's F10 does; SIGHUP a hang-up.
// A handler only raises a flag and writes a byte to the signal pipe, so that a blocking wait
// wakes; the main loop acts on the flags.
void SignalsInstall();

// True once SIGTERM arrived, and from then on (until SignalsClear).
bool SignalTerminateRequested();
// True when a SIGHUP arrived since the last call: the one who asks decides whose it was.
bool SignalTakeHangUp();
// Forgets both flags (a machine put back to its power-on state).
void SignalsClear();

// The descriptor that becomes readable when a signal arrives (-1 before SignalsInstall),
// for the waits to watch; SignalsDrainPipe empties it once a wait woke.
int SignalPipeFd();
void SignalsDrainPipe();
