// NotifySound: the one sound player of kora7. It owns the SDL audio output
// device (22050 Hz, signed 16-bit little-endian, mono, 4096 samples), keeps
// every warning and guide sound decoded in memory under its identifier and
// mixes whatever plays inside SDL's audio callback, on SDL's own audio
// thread. PlayOnce plays any WAV file once (at most 30 at a time).
//
// The sound files are mixed as they lie: a file that is not in the device's
// format is refused when it is loaded. While nothing plays the callback
// hands SDL silence at once; SDL paces the callbacks, so a Play is heard
// from the next callback period on.
//
// One lock guards the entry list, every entry's state, remaining length,
// play position and volume, the one-shot count and the sound level: every
// walk of the list holds it, and a finished one-shot is freed only once it
// is unlinked under it.
#ifndef MAIN_KORA_NOTIFY_SOUND_H_
#define MAIN_KORA_NOTIFY_SOUND_H_

#include <SDL2/SDL_audio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "main/kora/base/device_object.h"
#include "main/kora/warning/notify_types.h"
#include "main/kora/base/singleton.h"
#include "main/kora/warning/sound_player.h"

class NotifySound : public DeviceObject, public Singleton<NotifySound>, public SoundPlayer {
 public:
  static constexpr int kFrequency = 22050;
  static constexpr SDL_AudioFormat kFormat = AUDIO_S16LSB;
  static constexpr int kChannels = 1;
  static constexpr int kSamples = 4096;
  static constexpr int kMaxOneShots = 30;
  static constexpr int kLevels = 4;
  // Entry states.
  static constexpr int32_t kReady = 3;
  static constexpr int32_t kPlaying = 4;
  // Entry kinds.
  static constexpr uint8_t kOneShot = 0;
  static constexpr uint8_t kRegistered = 1;
  static constexpr size_t kPathSize = 128;

  struct FreeWav {
    void operator()(Uint8* buffer) const { SDL_FreeWAV(buffer); }
  };
  using WavBuffer = std::unique_ptr<Uint8, FreeWav>;

  // One sound: a registered one (kept, replayable) or a one-shot (freed
  // when it has played).
  struct __audio_type {
    char path[kPathSize];  // the file it was loaded from
    __sound_msg_id id;     // 0 for one-shots
    int32_t state;         // kReady or kPlaying
    uint32_t remaining;    // bytes still to mix
    uint32_t length;       // bytes of sample data
    WavBuffer buffer;      // sample data as SDL loaded it
    const Uint8* position; // next byte to mix
    uint8_t kind;
    uint8_t fading;        // always 0
    uint8_t volume;        // 0..SDL_MIX_MAXVOLUME; 0 mixes silently
    SDL_AudioSpec wavSpec; // the file's own format (callback cleared)
  };

  // Runs OnCreate: opens the device, loads every sound, plays the start-up
  // sound and switches the speaker amplifier on.
  NotifySound();
  ~NotifySound() override;

  NotifySound(const NotifySound&) = delete;
  NotifySound& operator=(const NotifySound&) = delete;

  int OnCreate() override;
  // Closes the device.
  void OnDestroy() override;

  // Opens the audio device; the result is informational (a device that did
  // not open leaves the player disabled: every request is refused).
  bool Open();
  // Fills the sound file table from the settings (paths under the root).
  void InitSoundID();
  // Registers every sound at the volume of the stored sound level.
  bool Load();
  // Registers a replayable sound from the table, in the ready state.
  bool AddNew(__sound_msg_id id, int volume);
  // Loads a WAV into a new entry and appends it. `path` is a device path
  // (null: the table's file of `id`); kind 0 entries start playing.
  bool AddNewFile(__sound_msg_id id, const char* path, int volume, uint8_t kind);
  // Loads `path` (host path; null: the table's file of `id`) into `entry`.
  bool CreateAudio(__sound_msg_id id, const char* path, uint8_t kind, int volume, __audio_type* entry);
  // Plays a WAV file (device path) once; volume clamped to 0..128.
  bool PlayOnce(const char* path, int volume);

  void Play(__sound_msg_id id) override;
  // Ends a playing sound at the next callback; false without such a sound.
  bool Stop(__sound_msg_id id);
  bool isPlaying(__sound_msg_id id) override;
  std::chrono::milliseconds Length(__sound_msg_id id) override;
  int GetVolumeLevel() override;
  // Next level; every entry that is not muted takes its volume.
  void ToggleSoundLevel() override;
  // Stops and closes the device and frees every sound; a second call does
  // nothing.
  void Close();

  bool IsEnabled() const { return mEnabled.load(); }
  int GetOneShotCount();
  // The entry's volume, or -1 when there is no such sound.
  int GetVolume(__sound_msg_id id);
  // The table's file of a sound (host path), "" when it has none.
  std::string GetSoundFile(__sound_msg_id id) const;
  SDL_AudioDeviceID GetDevice() const { return mDevice; }

  // SDL's audio callback; userdata is the player.
  static void AudioCallback(void* userdata, Uint8* stream, int len);
  // Set while the device is closed: the callback then returns at once.
  static std::atomic<bool> audio_closed_;

 private:
  using EntryList = std::list<__audio_type>;

  // The first entry with this id; null when there is none or the player is
  // disabled. The caller holds mListLock.
  __audio_type* nameToAudio(__sound_msg_id id);
  void Mix(Uint8* stream, int len);
  void Uncount();

  SDL_AudioDeviceID mDevice = 0;
  SDL_AudioSpec mDesired{};
  std::atomic<bool> mEnabled{false};
  bool mClosed = false;
  std::map<__sound_msg_id, std::string> mSoundFiles;
  std::mutex mListLock;
  EntryList mEntries;           // mListLock
  int32_t mOneShotCount = 0;    // mListLock
  int32_t mSoundLevel = kLevels;  // mListLock
  int32_t mVolumes[kLevels] = {};
};

#endif  // MAIN_KORA_NOTIFY_SOUND_H_
