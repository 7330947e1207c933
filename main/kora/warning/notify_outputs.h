// NotifyOutputs: what the warning selection (NotifyManager) drives: the
// sound, LED and vibrator managers and the one-shot sound player. The
// device's own object (Device()) reaches their singletons; tests give
// NotifyManager a subclass that records what it is asked to do.
#ifndef MAIN_KORA_NOTIFY_OUTPUTS_H_
#define MAIN_KORA_NOTIFY_OUTPUTS_H_

#include "main/kora/warning/notify_types.h"

class NotifyOutputs {
 public:
  NotifyOutputs() = default;
  virtual ~NotifyOutputs() = default;

  NotifyOutputs(const NotifyOutputs&) = delete;
  NotifyOutputs& operator=(const NotifyOutputs&) = delete;

  // The device's: the managers' singletons. Never destroyed.
  static NotifyOutputs& Device();

  // Starts the sound, LED and vibrator threads (creating their managers).
  virtual void Start();
  // Asks the LED, sound and vibrator threads to stop (those that exist).
  virtual void Stop();
  // Waits for the three threads, then deletes their managers.
  virtual void Destroy();

  virtual void SetSoundState(KORA_NOTIFY_STATE state, int count);
  virtual void SetVibratorState(KORA_NOTIFY_STATE state);
  virtual void SetLedState(KORA_DEVICE_STATE state);
  // Plays a WAV file (a device path) once, when the player exists.
  virtual void PlayOnce(const char* path, int volume);
};

#endif  // MAIN_KORA_NOTIFY_OUTPUTS_H_
