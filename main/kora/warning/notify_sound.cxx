/*
 * Mixes WAV clips into one SDL audio device. Construction opens the device, maps sound ids to
 * files from the configuration, loads each registered sound at the configured level's volume,
 * unpauses the device, plays the startup sound and switches the speaker amplifier on. Every entry
 * lives in one list guarded by mListLock, which is shared with SDL's audio thread through
 * AudioCallback and Mix. Play rewinds a ready registered entry; PlayOnce appends a one-shot entry
 * that Mix removes once it has finished. Close stops the device before clearing the list.
 */
#include "main/kora/warning/notify_sound.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/system/device_runner.h"
#include "main/kora/base/error_line.h"
#include "main/kora/system/shell_quote.h"
#include "main/kora/warning/sound_file_table.h"
#include "main/kora/base/text_copy.h"
#include "platform/path_root.h"

namespace {

constexpr char kSourceName[] = "notify_sound";
constexpr char kAmplifierPath[] = "/sys/class/gpio_sw/PH15/data";
// Length divides by this value. For example, at 22050 Hz mono there are 44100 bytes per second, so
// an 88200-byte clip lasts 2000 ms.
constexpr int kBytesPerSecond = NotifySound::kFrequency * 2 * NotifySound::kChannels;

#define SOUND_ERROR(format, ...) KORA_ERROR_LINE(kSourceName, format, ##__VA_ARGS__)

// Registered in this order, each at the level's volume when the settings
// switch it on and muted otherwise.
const __sound_msg_id kRegisteredSounds[] = {
    SOUND_MSG_1000, SOUND_MSG_1010, SOUND_MSG_1020, SOUND_MSG_1025, SOUND_MSG_1030, SOUND_MSG_2000, SOUND_MSG_1021,
    SOUND_MSG_2010, SOUND_MSG_2020, SOUND_MSG_0999, SOUND_MSG_9060, SOUND_MSG_0001, SOUND_MSG_0010, SOUND_MSG_5000,
    SOUND_MSG_5010, SOUND_MSG_5020, SOUND_MSG_5030, SOUND_MSG_5040, SOUND_MSG_5050, SOUND_MSG_6000, SOUND_MSG_6010,
    SOUND_MSG_6020, SOUND_MSG_6030, SOUND_MSG_6040, SOUND_MSG_7000, SOUND_MSG_7010, SOUND_MSG_9000, SOUND_MSG_9010,
    SOUND_MSG_9050};

// Saturates instead of wrapping when narrowed to a byte: 300 becomes 128 (SDL_MIX_MAXVOLUME) and
// -5 becomes 0.
uint8_t ClampVolume(int volume) { return static_cast<uint8_t>(std::clamp(volume, 0, SDL_MIX_MAXVOLUME)); }

}  // namespace

// Static and atomic because the audio callback reads it without the lock, so the callback returns
// at once after Close sets it.
std::atomic<bool> NotifySound::audio_closed_{false};

NotifySound::NotifySound() { OnCreate(); }

NotifySound::~NotifySound() { Close(); }

int NotifySound::OnCreate() {
  SetClassname("NotifySound");
  mDevice = 0;
  mDesired = SDL_AudioSpec{};
  mEnabled = false;
  // Level L gets MAX*L/kLevels with integer division, so the top level is always full volume. With
  // four levels the steps are 32, 64, 96 and 128.
  for (int level = 1; level <= kLevels; ++level) mVolumes[level - 1] = SDL_MIX_MAXVOLUME * level / kLevels;
  // Order matters here. AddNewFile refuses everything until Open sets mEnabled, and Load needs the
  // id map that InitSoundID fills. The device is unpaused only after the list is loaded.
  Open();
  InitSoundID();
  Load();
  if (mDevice != 0) SDL_PauseAudioDevice(mDevice, 0);
  Play(SOUND_MSG_0001);
  // Speaker amplifier on.
  DeviceRunner runner;
  runner.Run("echo %d > %s", 1, ShellQuote(PathRoot::Resolve(kAmplifierPath)).c_str());
  return 0;
}

void NotifySound::OnDestroy() { Close(); }

bool NotifySound::Open() {
  if ((SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO) == 0) {
    SOUND_ERROR("SDL_INIT_AUDIO not initialized");
    return false;
  }
  mDesired.freq = kFrequency;
  mDesired.format = kFormat;
  mDesired.channels = kChannels;
  mDesired.samples = kSamples;
  mDesired.callback = &NotifySound::AudioCallback;
  mDesired.userdata = this;
  // No changes allowed: the sounds are mixed raw, in exactly this format.
  const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &mDesired, nullptr, 0);
  if (device == 0) {
    SOUND_ERROR("failed to open audio device: %s", SDL_GetError());
    return true;
  }
  mDevice = device;
  audio_closed_ = false;
  mEnabled = true;
  return true;
}

void NotifySound::InitSoundID() {
  ConfigManager* config = ConfigManager::Instance();
  // The map is cleared first, so a rebuild replaces every id's path rather than merging with the
  // old ones.
  const calib_conf conf = *config->GetCalibConf();
  mSoundFiles.clear();
  for (const auto& [id, path] : SoundFileTable::Build(conf, config->GetLangSoundPath())) {
    mSoundFiles[id] = PathRoot::Resolve(path);
  }
}

bool NotifySound::Load() {
  ConfigManager* config = ConfigManager::Instance();
  int level = config->GetSoundLevel();
  // A level outside 1..kLevels, such as 0, falls back to the loudest level.
  if (level < 1 || level > kLevels) {
    SOUND_ERROR("sound level %d out of range, using %d", level, kLevels);
    level = kLevels;
  }
  {
    std::lock_guard<std::mutex> lock(mListLock);
    mSoundLevel = level;
  }
  const int volume = mVolumes[level - 1];
  DeviceDebug::Print(DeviceDebug::White, "sound level:%d%s\n", level, "");

  const calib_conf conf = *config->GetCalibConf();
  // A disabled sound still gets an entry at volume 0, so id lookups find it. ToggleSoundLevel
  // leaves zero volumes at zero.
  for (__sound_msg_id id : kRegisteredSounds) AddNew(id, SoundFileTable::IsEnabled(conf, id) ? volume : 0);
  return true;
}

bool NotifySound::AddNew(__sound_msg_id id, int volume) { return AddNewFile(id, nullptr, volume, kRegistered); }

bool NotifySound::AddNewFile(__sound_msg_id id, const char* path, int volume, uint8_t kind) {
  if (!mEnabled) {
    SOUND_ERROR("audio disabled");
    return false;
  }
  // The slot is reserved before loading, so concurrent PlayOnce calls cannot exceed kMaxOneShots.
  // Each later failure gives the slot back.
  if (kind == kOneShot) {
    std::lock_guard<std::mutex> lock(mListLock);
    if (mOneShotCount >= kMaxOneShots) {
      SOUND_ERROR("audio file max");
      return false;
    }
    ++mOneShotCount;
  }
  // A registered sound is found by its id and a one-shot by its path; with neither there is
  // nothing to load.
  if (id == SOUND_MSG_NONE && path == nullptr) {
    SOUND_ERROR("filename and Audio parameters NULL");
    if (kind == kOneShot) Uncount();
    return false;
  }
  // A node of its own, spliced into the list once loaded: nothing is
  // allocated under the lock.
  EntryList fresh;
  try {
    fresh.emplace_back();
  } catch (const std::bad_alloc&) {
    SOUND_ERROR("Memory allocation error");
    if (kind == kOneShot) Uncount();
    return false;
  }
  // Only one-shot paths are resolved here; registered paths were already resolved in InitSoundID.
  const std::string hostPath = path != nullptr ? PathRoot::Resolve(path) : std::string();
  if (!CreateAudio(id, path != nullptr ? hostPath.c_str() : nullptr, kind, volume, &fresh.back())) {
    if (kind == kOneShot) Uncount();
    return false;
  }
  std::lock_guard<std::mutex> lock(mListLock);
  if (!mEnabled) {
    // Closed meanwhile: the entry goes with `fresh`.
    if (kind == kOneShot && mOneShotCount > 0) --mOneShotCount;
    return false;
  }
  // Splicing moves the node without allocating, so the audio callback only ever sees a fully
  // loaded entry.
  mEntries.splice(mEntries.end(), fresh);
  return true;
}

bool NotifySound::CreateAudio(__sound_msg_id id, const char* path, uint8_t kind, int volume, __audio_type* entry) {
  std::string file;
  if (path != nullptr) {
    file = path;
  } else {
    // An id missing from the map leaves the file name empty.
    const auto found = mSoundFiles.find(id);
    if (found != mSoundFiles.end()) file = found->second;
  }
  // entry->path also needs room for the terminator, so the length must be strictly less than
  // kPathSize.
  if (file.size() >= kPathSize) {
    SOUND_ERROR("sound file path too long (%u bytes): %s", static_cast<unsigned>(file.size()), file.c_str());
    return false;
  }
  CopyText(entry->path, file.c_str());
  entry->id = id;
  // Registered entries wait in kReady until Play. One-shots start as kPlaying, so the next Mix
  // plays them.
  entry->state = kind == kRegistered ? kReady : kPlaying;
  entry->kind = kind;
  entry->fading = 0;
  entry->volume = ClampVolume(volume);
  entry->wavSpec = SDL_AudioSpec{};

  Uint8* buffer = nullptr;
  Uint32 length = 0;
  SDL_RWops* stream = SDL_RWFromFile(file.c_str(), "rb");
  if (stream == nullptr || SDL_LoadWAV_RW(stream, 1, &entry->wavSpec, &buffer, &length) == nullptr) {
    SOUND_ERROR("failed to open wave file: %s error: %s", file.c_str(), SDL_GetError());
    return false;
  }
  // The entry owns the samples from here on, so the rejections below release them with the entry.
  entry->buffer.reset(buffer);
  entry->wavSpec.callback = nullptr;
  entry->wavSpec.userdata = nullptr;
  // Mix passes the raw bytes as kFormat without converting them, so any other format, channel
  // count or rate is rejected.
  if (entry->wavSpec.format != kFormat || entry->wavSpec.channels != kChannels ||
      entry->wavSpec.freq != kFrequency) {
    SOUND_ERROR("failed to open wave file: %s error: %s", file.c_str(),
                "not 16-bit signed little-endian mono at 22050 Hz");
    return false;
  }
  entry->length = length;
  entry->remaining = length;
  entry->position = entry->buffer.get();
  return true;
}

bool NotifySound::PlayOnce(const char* path, int volume) {
  return AddNewFile(SOUND_MSG_NONE, path, ClampVolume(volume), kOneShot);
}

void NotifySound::Play(__sound_msg_id id) {
  std::lock_guard<std::mutex> lock(mListLock);
  __audio_type* entry = nameToAudio(id);
  // Only a ready entry restarts. A call while the sound plays is ignored instead of rewinding it,
  // and an unknown id or disabled audio does nothing.
  if (entry == nullptr || entry->state != kReady) return;
  entry->remaining = entry->length;
  entry->position = entry->buffer.get();
  entry->state = kPlaying;
}

bool NotifySound::Stop(__sound_msg_id id) {
  std::lock_guard<std::mutex> lock(mListLock);
  __audio_type* entry = nameToAudio(id);
  if (entry == nullptr) return false;
  // Mix marks the entry ready (and drops a one-shot) on its next callback, so isPlaying can stay
  // true until then.
  entry->remaining = 0;
  return true;
}

bool NotifySound::isPlaying(__sound_msg_id id) {
  std::lock_guard<std::mutex> lock(mListLock);
  const __audio_type* entry = nameToAudio(id);
  return entry != nullptr && entry->state == kPlaying;
}

std::chrono::milliseconds NotifySound::Length(__sound_msg_id id) {
  std::lock_guard<std::mutex> lock(mListLock);
  const __audio_type* entry = nameToAudio(id);
  if (entry == nullptr) return std::chrono::milliseconds(0);
  // Widened before multiplying by 1000, so a long clip's byte count does not overflow 32 bits.
  return std::chrono::milliseconds(static_cast<long long>(entry->length) * 1000 / kBytesPerSecond);
}

int NotifySound::GetVolumeLevel() {
  std::lock_guard<std::mutex> lock(mListLock);
  return mSoundLevel;
}

void NotifySound::ToggleSoundLevel() {
  std::lock_guard<std::mutex> lock(mListLock);
  // Cycles 1, 2, … kLevels, then back to 1.
  mSoundLevel = mSoundLevel >= kLevels ? 1 : mSoundLevel + 1;
  const uint8_t volume = ClampVolume(mVolumes[mSoundLevel - 1]);
  for (__audio_type& entry : mEntries) {
    if (entry.volume != 0) entry.volume = volume;
  }
}

int NotifySound::GetOneShotCount() {
  std::lock_guard<std::mutex> lock(mListLock);
  return mOneShotCount;
}

int NotifySound::GetVolume(__sound_msg_id id) {
  std::lock_guard<std::mutex> lock(mListLock);
  const __audio_type* entry = nameToAudio(id);
  return entry != nullptr ? entry->volume : -1;
}

std::string NotifySound::GetSoundFile(__sound_msg_id id) const {
  const auto found = mSoundFiles.find(id);
  return found != mSoundFiles.end() ? found->second : std::string();
}

void NotifySound::Close() {
  // Both the destructor and OnDestroy call this; only the first call has any effect.
  if (mClosed) return;
  mClosed = true;
  mEnabled = false;
  if (mDevice != 0) {
    // The flag makes a pending callback return at once. Closing the device before clearing the
    // list means no callback touches freed entries.
    SDL_PauseAudioDevice(mDevice, 1);
    audio_closed_ = true;
    // Ends SDL's audio thread: no callback runs after this.
    SDL_CloseAudioDevice(mDevice);
    mDevice = 0;
  }
  std::lock_guard<std::mutex> lock(mListLock);
  mEntries.clear();
  mOneShotCount = 0;
}

NotifySound::__audio_type* NotifySound::nameToAudio(__sound_msg_id id) {
  // Callers hold mListLock. With audio disabled, Play and Stop do nothing, isPlaying returns
  // false, Length returns 0 and GetVolume returns -1. Otherwise the first entry with the id wins.
  if (!mEnabled) {
    DeviceDebug::Print(DeviceDebug::White, "audio disabled%s\n", "");
    return nullptr;
  }
  for (__audio_type& entry : mEntries) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

void NotifySound::Uncount() {
  std::lock_guard<std::mutex> lock(mListLock);
  if (mOneShotCount > 0) --mOneShotCount;
}

void NotifySound::AudioCallback(void* userdata, Uint8* stream, int len) {
  if (audio_closed_) return;
  // SDL_MixAudioFormat adds into the buffer, so it starts as silence; with nothing playing the
  // output stays silent.
  std::memset(stream, 0, static_cast<size_t>(len));
  static_cast<NotifySound*>(userdata)->Mix(stream, len);
}

void NotifySound::Mix(Uint8* stream, int len) {
  std::lock_guard<std::mutex> lock(mListLock);
  for (auto it = mEntries.begin(); it != mEntries.end();) {
    __audio_type& entry = *it;
    if (entry.state != kPlaying) {
      ++it;
      continue;
    }
    if (entry.remaining > 0) {
      // Each callback takes at most len bytes. For example, with len 1024 and 2500 bytes
      // remaining, the entry goes 2500, 1476, 452, 0, and it becomes ready in the third callback.
      const Uint32 n = std::min(entry.remaining, static_cast<Uint32>(len));
      SDL_MixAudioFormat(stream, entry.position, kFormat, n, entry.volume);
      entry.remaining -= n;
      entry.position += n;
      if (entry.remaining > 0) {
        ++it;
        continue;
      }
    }
    // Played to its end (or stopped).
    entry.state = kReady;
    if (entry.kind == kOneShot) {
      // erase returns the next iterator. Lowering the count frees the slot for another PlayOnce.
      it = mEntries.erase(it);  // frees its samples
      if (mOneShotCount > 0) --mOneShotCount;
      continue;
    }
    ++it;
  }
}
