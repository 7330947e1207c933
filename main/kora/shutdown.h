// Signals, shut-down and power-off of kora7. The program ends only here: on
// any of its fourteen signals, or when a part of the system asks for a
// power-off or reboot (RequestPowerOff, which raises the matching signal in
// the calling thread), the device shuts down once, in order, and powers off
// or reboots.
//
// SetSignal starts the shut-down thread (shutdown_thread.h) and installs
// the handler. The handler only takes the once-flag and wakes that thread,
// which runs the steps: CAN transmission off, the interrupted thread's stack
// to the log, the start-up stopped at its next step (system/startup_gate.h), GPIO
// PB14, the web command socket closed, DestroyThreads (the threads that
// drive an output are waited for, bounded, once told to stop), the command
// runner kept for the shut-down's thread alone, the
// log ring closed, GPIO PB15, then "poweroff" (SIGUSR1, SIGUSR2, and on the
// CAN path always) or, after 30 s, "reboot"; the exit status is the signal
// number. Power-off and reboot go through the host-effects seam, the
// unmount through the command runner.
//
// A thread whose own fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS) or abort
// raised the signal never returns to the faulting instruction: it stays
// parked in the handler until the process ends, as does a thread that asked
// for a power-off. Parked threads are marked in the thread framework, so no
// shut-down step waits for them.
#ifndef MAIN_KORA_SHUTDOWN_H_
#define MAIN_KORA_SHUTDOWN_H_

#include "main/kora/base/clock.h"

// The reasons of a power-off request.
enum DSM_REASON_POWEROFF_TYPE : int {
  POWEROFF = 0,
  POWEROFF_THERMAL = 1,
  POWEROFF_MANUFACTURE = 2,
  POWEROFF_SERIAL_RESET = 3,
  DSM_REASON_POWEROFF_REBOOT = 4,
  DSM_REASON_POWEROFF_FWUP = 5,
};

// Starts the shut-down thread, installs the handler for SIGTERM, SIGINT,
// SIGQUIT, SIGHUP, SIGTSTP, SIGTTIN, SIGFPE, SIGILL, SIGSEGV, SIGBUS,
// SIGABRT, SIGSYS, SIGUSR1 and SIGUSR2, and ignores SIGPIPE (a peer that
// went away never ends the process).
void SetSignal();
// The first signal of the process wakes the shut-down thread; every later
// one returns at once. Async-signal-safe.
void SignalHandler(int sig);
// Stops and deletes the managers in order (the shut-down thread's step).
void DestroyThreads();
// Logs the reason's name, raises its signal in the calling thread and
// parks the thread until the process ends. On the shut-down thread itself
// (a step asking for a power-off) it only logs and returns: the shut-down
// is already under way.
void RequestPowerOff(DSM_REASON_POWEROFF_TYPE reason);

// The name logged for a signal ("NO_SIG" for numbers without one).
const char* SignalName(int sig);
// The name logged for a reason (empty for unknown ones) and its signal.
const char* PowerOffReasonName(int reason);
int PowerOffReasonSignal(int reason);

// Whether the once-flag is set (a shut-down has begun).
bool ShutdownStarted();
// The clock of the shut-down's waits (500 ms after the unmount, 30 s before
// a reboot); tests drive it. The system clock until set.
void SetShutdownClock(const Clock& clock);

#endif  // MAIN_KORA_SHUTDOWN_H_
