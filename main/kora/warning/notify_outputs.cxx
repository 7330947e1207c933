/*
 * Forwards NotifyManager's requests to the sound, LED and vibrator manager singletons and to the
 * one-shot sound player. Start is where the three managers are obtained through Instance() and
 * their threads started. Stop only asks those threads to stop. Destroy joins all three threads
 * before deleting any manager. Every other call goes through Peek and does nothing when it yields
 * null.
 */
#include "main/kora/warning/notify_outputs.h"

#include "main/kora/warning/notify_leds_manager.h"
#include "main/kora/warning/notify_sound.h"
#include "main/kora/warning/notify_sound_manager.h"
#include "main/kora/warning/notify_vibrator_manager.h"

NotifyOutputs& NotifyOutputs::Device() {
  // Heap-allocated and never deleted, so the reference stays valid through static destruction at
  // exit.
  static NotifyOutputs* const device = new NotifyOutputs();
  return *device;
}

void NotifyOutputs::Start() {
  // Instance() rather than Peek(): this is the one place here that creates the managers.
  NotifySoundManager::Instance()->Start(0, 0);
  NotifyLedsManager::Instance()->Start(0, 0);
  NotifyVibratorManager::Instance()->Start(0, 0);
}

void NotifyOutputs::Stop() {
  if (NotifyLedsManager* leds = NotifyLedsManager::Peek()) leds->ThreadStop();
  if (NotifySoundManager* sound = NotifySoundManager::Peek()) sound->ThreadStop();
  if (NotifyVibratorManager* vibrator = NotifyVibratorManager::Peek()) vibrator->ThreadStop();
}

void NotifyOutputs::Destroy() {
  // All three threads are joined first, so no manager is deleted while another output thread still
  // runs.
  if (NotifyLedsManager* leds = NotifyLedsManager::Peek()) leds->ThreadExit();
  if (NotifySoundManager* sound = NotifySoundManager::Peek()) sound->ThreadExit();
  if (NotifyVibratorManager* vibrator = NotifyVibratorManager::Peek()) vibrator->ThreadExit();
  NotifyLedsManager::Destroy();
  NotifySoundManager::Destroy();
  NotifyVibratorManager::Destroy();
}

// The posts reach only managers that exist: Start made them, Destroy ends
// them, and nothing builds one again in between.
void NotifyOutputs::SetSoundState(KORA_NOTIFY_STATE state, int count) {
  if (NotifySoundManager* sound = NotifySoundManager::Peek()) sound->SetSoundState(state, count);
}

void NotifyOutputs::SetVibratorState(KORA_NOTIFY_STATE state) {
  if (NotifyVibratorManager* vibrator = NotifyVibratorManager::Peek()) vibrator->SetVibratorState(state);
}

void NotifyOutputs::SetLedState(KORA_DEVICE_STATE state) {
  if (NotifyLedsManager* leds = NotifyLedsManager::Peek()) leds->SetLedState(state);
}

// The player is NotifySound's singleton; when it does not exist the request is dropped silently.
void NotifyOutputs::PlayOnce(const char* path, int volume) {
  if (NotifySound* player = NotifySound::Peek()) player->PlayOnce(path, volume);
}
