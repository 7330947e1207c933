// What the sound manager needs of a sound player: start a registered sound,
// ask whether it plays and how long it is, and the sound level.
#ifndef MAIN_KORA_SOUND_PLAYER_H_
#define MAIN_KORA_SOUND_PLAYER_H_

#include <chrono>

#include "main/kora/warning/notify_types.h"

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;

  // Starts a registered sound that is ready; a playing one is not restarted.
  virtual void Play(__sound_msg_id id) = 0;
  virtual bool isPlaying(__sound_msg_id id) = 0;
  // Playing time of the whole sound; zero when there is no such sound.
  virtual std::chrono::milliseconds Length(__sound_msg_id id) = 0;
  // The sound level, 1..4.
  virtual int GetVolumeLevel() = 0;
  // Next level (4 wraps to 1).
  virtual void ToggleSoundLevel() = 0;
};

#endif  // MAIN_KORA_SOUND_PLAYER_H_
