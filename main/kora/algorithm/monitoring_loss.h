// MonitoringLoss: what the device does when the input of its monitoring ends
// for good: the algorithm link closed (the process died or hung up) or the
// driver camera's capture ended. Neither is restarted; but the last results
// are cleared from the shared state board, so that no stale warning is
// repeated, and the service thread's diagnosis word gets the camera-failure
// bit: the LEDs show a fault and the service returns to its diagnosis
// state, the path a camera missing at start-up takes. Each cause is logged
// once. Results that still come afterwards are dropped (DsmManager).
#ifndef MAIN_KORA_ALGORITHM_MONITORING_LOSS_H_
#define MAIN_KORA_ALGORITHM_MONITORING_LOSS_H_

class MonitoringLoss {
 public:
  enum Cause { kAlgorithmLink = 0, kCapture = 1, kCauses = 2 };

  // From the thread that saw the end (the link's reader, the capture).
  static void Report(Cause cause);
  // Whether any cause was reported in this process.
  static bool Lost();
  // Tests: forget what was reported.
  static void Reset();
};

#endif  // MAIN_KORA_ALGORITHM_MONITORING_LOSS_H_
