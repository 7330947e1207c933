// The one seam for side effects that would reach the machine the program
// runs on: setting the wall clock, powering off and rebooting, configuring
// the network.
//
// Under a path root (simulated board, tests) nothing is done, only recorded:
// the clock as <root>/.board/clock-offset (signed whole seconds, set time
// minus host time), power requests as a line "poweroff" or "reboot"
// appended to <root>/.board/power-state. Without a root (on the box) the real
// calls are made; x86-64 builds leave them out altogether, so no test and no
// development machine can reach them.
#ifndef PLATFORM_HOST_EFFECTS_H_
#define PLATFORM_HOST_EFFECTS_H_

#include <chrono>
#include <string>

class HostEffects {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Each returns true when the effect was recorded (or done).
  static bool SetWallClock(WallTime time);
  static bool PowerOff();
  static bool Reboot();

  // Whether interface flags, addresses and routes may be changed: always
  // without a root (on the box); under one only when the network namespace
  // differs from the host's recorded in KORA7_HOST_NS (a missing or
  // malformed record refuses).
  static bool MayConfigureNetwork();

  // The board's wall time: the host's clock plus the recorded offset under
  // a root; the system clock otherwise.
  static WallTime BoardNow();
  // The recorded offset in seconds (0 when none or without a root).
  static long long ClockOffsetSeconds();

  // Where the records live under the root.
  static constexpr char kClockOffsetPath[] = "/.board/clock-offset";
  static constexpr char kPowerStatePath[] = "/.board/power-state";

 private:
  static bool RecordPower(const char* request);
};

#endif  // PLATFORM_HOST_EFFECTS_H_
