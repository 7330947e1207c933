// NotifySoundManager: the thread "NotifySoundMTh" that turns posted warning
// and notification states into sounds. Other threads post a state with
// SetSoundState; the thread looks it up in its sound map and has the player
// play the mapped sound, each sound with its own minimum repeat interval.
// When nothing is posted it keeps the stored sound level in step with the
// player's (changed by the sound-level button) about every 12 s.
//
// Each accepted post gets one pass of the thread; a wait that times out or
// wakes without a post plays nothing.
#ifndef MAIN_KORA_NOTIFY_SOUND_MANAGER_H_
#define MAIN_KORA_NOTIFY_SOUND_MANAGER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/warning/notify_types.h"
#include "main/kora/base/singleton.h"
#include "main/kora/warning/sound_player.h"

class NotifySoundManager : public DeviceThread, public Singleton<NotifySoundManager> {
 public:
  struct SoundProperty {
    __sound_msg_id id;
    uint8_t guide;
    uint8_t once;
    int32_t interval;  // minimum repeat interval in ms; 0 = none
  };

  // How long a post tries for the state lock before it is dropped.
  static constexpr std::chrono::milliseconds kPostWait{50};
  static constexpr std::chrono::milliseconds kPostPoll{1};
  // The thread's wait for a post.
  static constexpr std::chrono::milliseconds kIdleWait{1000};
  // While waiting for the end of a state-28 sound: the pause between two
  // looks and the bound beyond the sound's length.
  static constexpr std::chrono::milliseconds kPlayingPoll{10};
  static constexpr std::chrono::milliseconds kPlayingSlack{1000};

  // The player is Singleton<NotifySound> (created here, destroyed with the
  // manager).
  NotifySoundManager();
  // Plays through `player`, which the caller owns; intervals and waits on
  // `clock`.
  NotifySoundManager(SoundPlayer& player, const Clock& clock);
  ~NotifySoundManager() override;

  NotifySoundManager(const NotifySoundManager&) = delete;
  NotifySoundManager& operator=(const NotifySoundManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  void ThreadStop() override;
  void Run() override;

  // Posts a state to be played `count` times. Dropped when the state lock
  // cannot be had within 50 ms (false; the device's posters ignore it).
  // The silent state does not replace a sound posted but not yet taken by
  // the thread (the warning passes post it many times a second).
  bool SetSoundState(KORA_NOTIFY_STATE state, int count);
  // The sound-level button: only with the hardware switch lock set.
  void ToggleSoundLevel();
  // Stores the player's level as the setting when they differ.
  void CheckSoundLevel();
  // Plays the posted state (the thread's pass).
  void ProcessSound();
  void PlayNotifySound(KORA_NOTIFY_STATE state);
  void PlaySound(__sound_msg_id id, bool wait, bool force, int interval);

  // The map entry of a state (a zero entry when it has none).
  SoundProperty GetSoundProperty(KORA_NOTIFY_STATE state);

 private:
  using StateLock = C11Mutex<std::recursive_timed_mutex>;

  void InitNotiSoundMap();
  // Waits until the sound has ended, for at most its length and a second;
  // leaves at once when the thread is asked to stop.
  void WaitWhilePlaying(__sound_msg_id id);

  SoundPlayer* mPlayer;
  bool mOwnsPlayer;
  const Clock& mClock;
  KORA_NOTIFY_STATE mState = KORA_NOTIFY_NONE;  // mStateLock
  int32_t mCount = 0;                           // mStateLock
  bool mPending = false;                        // mStateLock: a post not yet played
  std::map<KORA_NOTIFY_STATE, SoundProperty> mSoundMap;  // the thread's
  // When each sound with an interval was last started (the thread's).
  std::map<__sound_msg_id, Clock::SteadyTime> mLastStart;
  StateLock mStateLock;
  std::condition_variable_any mWake;
};

#endif  // MAIN_KORA_NOTIFY_SOUND_MANAGER_H_
