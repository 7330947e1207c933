// NotifyOutputs that do nothing: the warning selection runs with no sound,
// LED or vibrator thread behind it (benchmarks measure the selection alone).
#ifndef TESTS_SUPPORT_QUIET_OUTPUTS_H_
#define TESTS_SUPPORT_QUIET_OUTPUTS_H_

#include "main/kora/warning/notify_outputs.h"

class QuietOutputs : public NotifyOutputs {
 public:
  void Start() override {}
  void Stop() override {}
  void Destroy() override {}
  void SetSoundState(KORA_NOTIFY_STATE, int) override {}
  void SetVibratorState(KORA_NOTIFY_STATE) override {}
  void SetLedState(KORA_DEVICE_STATE) override {}
  void PlayOnce(const char*, int) override {}
};

#endif  // TESTS_SUPPORT_QUIET_OUTPUTS_H_
