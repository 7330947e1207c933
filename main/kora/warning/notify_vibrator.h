// NotifyVibrator: the vibration motor, a Linux LED-class device under
// /sys/class/leds/vibrator/. Every write is a "cmdsystem" command of the
// command runner ("echo <value> > <attribute>").
#ifndef MAIN_KORA_NOTIFY_VIBRATOR_H_
#define MAIN_KORA_NOTIFY_VIBRATOR_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_object.h"
#include "main/kora/base/device_string.h"

class NotifyVibrator : public DeviceObject {
 public:
  // Runs one command text as the command runner takes it.
  using CommandSender = std::function<void(const std::string& command)>;

  static constexpr std::chrono::milliseconds kZunaPulseGap{100};

  // Sends through DeviceRunner.
  NotifyVibrator();
  // Sends through `sender`; the pause of ZUNAPulse is taken on `clock`.
  NotifyVibrator(CommandSender sender, const Clock& clock);

  int OnCreate() override;

  // Selects the LED trigger ("timer", "none", "oneshot").
  void Trigger(const DeviceString& name);
  // Trigger "timer" (true) or "none" (false).
  void Set(bool on);
  void SetZUNAMode(bool on);
  // delay_off, then delay_on.
  void Pulse(uint32_t on, uint32_t off);
  void On(uint32_t on, uint32_t off);
  void Off();
  // As Pulse with 100 ms between the two writes.
  void ZUNAPulse(uint32_t on, uint32_t off);
  void ZUNAOn(uint32_t on, uint32_t off);
  // Trigger "oneshot", then invert 1.
  void ZUNAShot();
  // Trigger "oneshot", then invert 0 (the argument is not used).
  void ZUNAOff(int unused);

 private:
  void Write(const char* attribute, const std::string& value);

  CommandSender mSender;
  const Clock& mClock;
};

#endif  // MAIN_KORA_NOTIFY_VIBRATOR_H_
