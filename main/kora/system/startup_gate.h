// StartupGate: where the start-up (Dsm, on the main thread) and a shut-down
// meet. Dsm passes the gate before each of its steps; once a shut-down has
// begun the gate stays shut: the start-up stops at its next step and the
// main thread parks, so nothing it would have started later ever runs (a
// card mounted after the unmount step, a listener started under a manager
// already stopped). Long steps (the card check and format of the
// self-test) also look at the gate between their parts.
//
// The shut-down shuts the gate and waits, bounded, for the step in progress
// to end before it stops the managers. A start-up thread that is itself
// parked (it asked for the power-off, or its own fault raised the signal)
// is not waited for.
#ifndef MAIN_KORA_SYSTEM_STARTUP_GATE_H_
#define MAIN_KORA_SYSTEM_STARTUP_GATE_H_

#include <chrono>

class StartupGate {
 public:
  // On the start-up thread, before a step: true to take it; false once a
  // shut-down has begun (the start-up then stops).
  static bool Pass();
  // On the start-up thread, after its last step.
  static void Finished();
  // Whether start-up steps may still run (false once a shut-down began).
  static bool Open();
  // The shut-down: shuts the gate, then waits at most `bound` for a step in
  // progress. True when the start-up is not inside a step any more.
  static bool Shut(std::chrono::milliseconds bound);
  // The calling thread parks for good (async-signal-safe): when it is the
  // start-up's, its step counts as ended.
  static void OnThreadParked();

  // Tests: a fresh gate (no start-up known).
  static void Reset();
};

#endif  // MAIN_KORA_SYSTEM_STARTUP_GATE_H_
