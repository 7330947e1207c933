// NotifySound on the simulated board: SDL's disk audio driver is the
// loudspeaker (what plays is read back from its file and compared sample by
// sample with the WAV files of the root), the simulated executor switches
// the amplifier on.
#include "main/kora/warning/notify_sound.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/warning/notify_sound_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "tests/main/kora/warning/disk_audio.h"
#include "tests/support/executor_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Samples per audio callback period; sound starts are checked for alignment to it, and every
// expected output ends with one period of silence.
constexpr size_t kPeriod = DiskAudio::kPeriod;

// Takes the samples by value and returns them with `silent` zero samples appended, which matches
// the single period of silence that Played slices after each sound.
Samples WithSilence(Samples samples, size_t silent) {
  samples.insert(samples.end(), silent, 0);
  return samples;
}

// Each test gets its own root, a simulated executor and a disk audio device that reads back what
// the player wrote; tests change `conf` before calling Start().
class NotifySoundTest : public ::testing::Test {
 protected:
  // The order matters because each step needs the one before it: the namespace check, then the
  // executor that switches the amplifier, then the audio device. A failed ASSERT here stops the
  // test before its body runs.
  void SetUp() override {
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(audio.Initialised()) << SDL_GetError();
    conf = ConfigManager::Instance()->GetCalibConf();
  }
  // The player is released before both singletons are destroyed.
  void TearDown() override {
    player.reset();
    ConfigManager::Destroy();
    SaveImageManager::Destroy();
  }

  // Constructing the player also starts the start-up sound, so Quiet() has to wait for it to end
  // before a test measures anything.
  NotifySound& Start() {
    player = std::make_unique<NotifySound>();
    return *player;
  }

  // Waits until the start-up sound has played and silence follows; new
  // sounds come out from the returned sample on.
  size_t Quiet() {
    // The two extra periods make sure the silence after the start-up sound has been written, so
    // the returned sample count is a clean origin for new output.
    EXPECT_TRUE(WaitUntil([this] { return !player->isPlaying(SOUND_MSG_0001); }));
    EXPECT_TRUE(audio.WaitPeriods(2));
    return audio.SampleCount();
  }

  // What came out after `play`: `length` samples from the first sound on,
  // then one period. The sound must start with a callback period, at the
  // latest the one after the next.
  Samples Played(const std::function<void()>& play, size_t length) {
    // Worked bound: with a period of P, the start may lag `from` by up to 2P, and the slice is
    // length + P long. The slice therefore ends by from + length + 3P, and waiting for 4P leaves
    // one spare period.
    const size_t from = Quiet();
    play();
    EXPECT_TRUE(audio.WaitForSamples(from + length + 4 * kPeriod));
    const Samples all = audio.Read();
    const size_t start = DiskAudio::FirstSound(all, from);
    // kNone means no sample after `from` differed from silence; returning an empty vector makes
    // the caller's comparison fail as well.
    if (start == DiskAudio::kNone) {
      ADD_FAILURE() << "nothing played after sample " << from;
      return {};
    }
    // Sounds are mixed in whole callback buffers, so a sound's first sample lands on a period
    // boundary.
    EXPECT_EQ(start % kPeriod, 0u) << "a sound starts with a callback period";
    EXPECT_LE(start - from, 2 * kPeriod) << "heard from the next callback period on";
    return DiskAudio::Slice(all, start, length + kPeriod);
  }

  // Reads the WAV file that the player maps `id` to under the root.
  Samples FileOf(__sound_msg_id id) { return WavSamples(player->GetSoundFile(id)); }
  // A sound as it must come out: scaled, then a period of silence.
  Samples Expected(__sound_msg_id id, int volume) { return WithSilence(Scaled(FileOf(id), volume), kPeriod); }
  Samples PlayedSound(__sound_msg_id id) {
    return Played([&] { player->Play(id); }, FileOf(id).size());
  }

  // Members are initialised in declaration order, so the root exists before the executor and the
  // disk audio are built from it.
  TestRoot root;
  ExecutorProcess executor{root};
  DiskAudio audio{root.path()};
  // Taken from the ConfigManager in SetUp. Writes through it before Start() decide what the new
  // player is built with.
  calib_conf* conf = nullptr;
  std::unique_ptr<NotifySound> player;
};

TEST_F(NotifySoundTest, StartsWithTheStartUpSoundAndTheAmplifierOn) {
  LogCapture log;
  NotifySound& p = Start();
  EXPECT_TRUE(p.IsEnabled());
  EXPECT_EQ(p.GetClassname(), "NotifySound");
  EXPECT_TRUE(log.Contains("sound level:4\n"));
  // The amplifier: through the executor, the path under the root, quoted.
  EXPECT_EQ(root.ReadFile("/sys/class/gpio_sw/PH15/data"), "1\n");
  EXPECT_NE(executor.Log().find("echo 1 > '" + root.path() + "/sys/class/gpio_sw/PH15/data'"), std::string::npos)
      << executor.Log();
  // Paths through the root.
  EXPECT_EQ(p.GetSoundFile(SOUND_MSG_1000), root.path() + "/kora7/res/sound/WARN/1000.wav");
  EXPECT_EQ(p.GetSoundFile(SOUND_MSG_5000), root.path() + "/kora7/res/sound/GUIDE/EN/5000.wav");

  // Volume 128 is full volume: level 4 times 32, which is the default level logged above.
  const Samples startUp = Scaled(FileOf(SOUND_MSG_0001), 128);
  ASSERT_FALSE(startUp.empty());
  // The start-up sound plays by itself with no Quiet() origin, so the wait allows a wider margin
  // of eight periods.
  ASSERT_TRUE(audio.WaitForSamples(startUp.size() + 8 * kPeriod));
  const Samples all = audio.Read();
  const size_t start = DiskAudio::FirstSound(all, 0);
  ASSERT_NE(start, DiskAudio::kNone);
  EXPECT_EQ(start % kPeriod, 0u);
  EXPECT_EQ(DiskAudio::Slice(all, start, startUp.size() + kPeriod), WithSilence(startUp, kPeriod));
}

// Starting at level 2 and toggling runs 2→3→4→1, which also covers the wrap. Each level scales by
// 32 per step; for example, level 3 expects a volume of 96.
TEST_F(NotifySoundTest, EachLevelScalesTheSamples) {
  ConfigManager::Instance()->SetSoundLevel(2);
  NotifySound& p = Start();
  ASSERT_EQ(p.GetVolumeLevel(), 2);
  // 5000 is the shortest sound (0.3 s).
  for (int level : {2, 3, 4, 1}) {
    SCOPED_TRACE("level " + std::to_string(level));
    EXPECT_EQ(p.GetVolumeLevel(), level);
    EXPECT_EQ(PlayedSound(SOUND_MSG_5000), Expected(SOUND_MSG_5000, 32 * level));
    p.ToggleSoundLevel();
  }
}

TEST_F(NotifySoundTest, OverlappingSoundsAddAndClip) {
  NotifySound& p = Start();
  const Samples a = Scaled(FileOf(SOUND_MSG_9000), 128);
  const Samples b = Scaled(FileOf(SOUND_MSG_9010), 128);
  const Samples mixed = MixedClipped(a, b);
  // Without at least one saturated sample, the comparison would not exercise clipping at all.
  ASSERT_GT(std::count(mixed.begin(), mixed.end(), int16_t{32767}), 0) << "the sum must clip somewhere";
  // Both start in the same callback: the device is paused while they start.
  const Samples out = Played(
      [&] {
        // While the device is paused, no callback can run between the two Play calls, so both
        // sounds begin in the same buffer and their samples add up sample for sample.
        SDL_PauseAudioDevice(p.GetDevice(), 1);
        p.Play(SOUND_MSG_9000);
        p.Play(SOUND_MSG_9010);
        SDL_PauseAudioDevice(p.GetDevice(), 0);
      },
      mixed.size());
  EXPECT_EQ(out, WithSilence(mixed, kPeriod));
}

TEST_F(NotifySoundTest, AMutedSoundPlaysSilentlyForItsLength) {
  // Setting this field to zero mutes 1000 while 1020 stays at full volume, as the next two checks
  // confirm.
  conf->DSM.Drowsiness.WarningSound = 0;
  NotifySound& p = Start();
  EXPECT_EQ(p.GetVolume(SOUND_MSG_1000), 0);
  EXPECT_EQ(p.GetVolume(SOUND_MSG_1020), 128);
  const size_t from = Quiet();
  const auto length = p.Length(SOUND_MSG_1000);
  // A sound longer than 250 ms gives the half-length sleep room to catch it still playing.
  ASSERT_GT(length.count(), 250);
  const auto started = steady_clock::now();
  p.Play(SOUND_MSG_1000);
  EXPECT_TRUE(p.isPlaying(SOUND_MSG_1000));
  std::this_thread::sleep_for(length / 2);
  EXPECT_TRUE(p.isPlaying(SOUND_MSG_1000));
  ASSERT_TRUE(WaitUntil([&] { return !p.isPlaying(SOUND_MSG_1000); }));
  // It ran for its length (give or take the callback periods).
  EXPECT_GT(steady_clock::now() - started, length - milliseconds(400));
  ASSERT_TRUE(audio.WaitPeriods(1));
  // The muted sound still runs for its full length, but every sample written since `from` is zero.
  EXPECT_TRUE(AllSilent(DiskAudio::Slice(audio.Read(), from, audio.SampleCount())));
}

TEST_F(NotifySoundTest, PlayOfAPlayingSoundDoesNotRestartIt) {
  NotifySound& p = Start();
  const Samples out = Played(
      [&] {
        p.Play(SOUND_MSG_9050);
        // Two periods in, the sound is certainly mixing, so the second Play checks the no-restart
        // rule and not a race with the first start.
        ASSERT_TRUE(audio.WaitPeriods(2));
        ASSERT_TRUE(p.isPlaying(SOUND_MSG_9050));
        p.Play(SOUND_MSG_9050);
        // An id with no registered file plays nothing and cannot be stopped.
        p.Play(static_cast<__sound_msg_id>(4242));  // never registered
      },
      FileOf(SOUND_MSG_9050).size());
  EXPECT_EQ(out, Expected(SOUND_MSG_9050, 128));
  EXPECT_FALSE(p.isPlaying(static_cast<__sound_msg_id>(4242)));
  EXPECT_FALSE(p.Stop(static_cast<__sound_msg_id>(4242)));
}

TEST_F(NotifySoundTest, StopEndsASoundAtTheNextCallback) {
  NotifySound& p = Start();
  Quiet();
  p.Play(SOUND_MSG_9050);
  ASSERT_TRUE(p.isPlaying(SOUND_MSG_9050));
  // Counted in the audio's own time: at most the callback period under way
  // and the next one go out before it ends.
  const size_t stopped = audio.SampleCount();
  EXPECT_TRUE(p.Stop(SOUND_MSG_9050));
  EXPECT_TRUE(WaitUntil([&] { return !p.isPlaying(SOUND_MSG_9050); }));
  EXPECT_LE(audio.SampleCount(), stopped + 2 * kPeriod);
  // Ready again: it plays from its start.
  EXPECT_EQ(PlayedSound(SOUND_MSG_9050), Expected(SOUND_MSG_9050, 128));
}

TEST_F(NotifySoundTest, AtMostThirtyOneShotsAndFinishedOnesAreFreed) {
  NotifySound& p = Start();
  Quiet();
  const char* file = "/kora7/res/sound/GUIDE/EN/5000.wav";
  // While the device is paused nothing finishes, so all 30 slots stay occupied and the next call
  // has to be refused.
  SDL_PauseAudioDevice(p.GetDevice(), 1);  // none can finish meanwhile
  for (int i = 0; i < NotifySound::kMaxOneShots; ++i) ASSERT_TRUE(p.PlayOnce(file, 16)) << i;
  EXPECT_EQ(p.GetOneShotCount(), 30);
  {
    LogCapture log;
    EXPECT_FALSE(p.PlayOnce(file, 16));
    EXPECT_TRUE(log.Contains("notify_sound:AddNewFile:"));
    EXPECT_TRUE(log.Contains(": error: audio file max\n"));
  }
  // A refused call leaves the count unchanged, and once playback resumes the finished sounds are
  // freed down to zero.
  EXPECT_EQ(p.GetOneShotCount(), 30);
  SDL_PauseAudioDevice(p.GetDevice(), 0);
  EXPECT_TRUE(WaitUntil([&] { return p.GetOneShotCount() == 0; }));
  EXPECT_TRUE(p.PlayOnce(file, 16));
}

TEST_F(NotifySoundTest, PlayOnceVolumeIsClampedToFull) {
  NotifySound& p = Start();
  // A requested volume of 320 is clamped to 128, so the output equals a full-volume play.
  const Samples out = Played([&] { ASSERT_TRUE(p.PlayOnce("/kora7/res/sound/WARN/9000.wav", 320)); },
                             FileOf(SOUND_MSG_9000).size());
  EXPECT_EQ(out, Expected(SOUND_MSG_9000, 128));
  EXPECT_TRUE(WaitUntil([&] { return p.GetOneShotCount() == 0; }));
}

TEST_F(NotifySoundTest, LevelToggleWrapsAndKeepsMutedSoundsMuted) {
  // This mutes 2010 but not 2000, and toggling the level never lifts the mute.
  conf->DSM.Phone.WarningSound = 0;
  NotifySound& p = Start();
  ASSERT_EQ(p.GetVolumeLevel(), 4);
  p.ToggleSoundLevel();
  EXPECT_EQ(p.GetVolumeLevel(), 1);
  EXPECT_EQ(p.GetVolume(SOUND_MSG_2010), 0);
  // At level 1 the volume is 32; two more toggles reach level 3, which gives 96.
  EXPECT_EQ(p.GetVolume(SOUND_MSG_9000), 32);
  p.ToggleSoundLevel();
  p.ToggleSoundLevel();
  EXPECT_EQ(p.GetVolume(SOUND_MSG_2000), 96);
  EXPECT_EQ(p.GetVolume(SOUND_MSG_2010), 0);
}

TEST_F(NotifySoundTest, AStoredLevelOutOfRangePlaysAtFullVolume) {
  // An out-of-range level is logged and replaced by 4 when the player is built. CheckSoundLevel
  // then writes that 4 back, and a fresh ConfigManager reading the file confirms it.
  ConfigManager::Instance()->SetSoundLevel(9);
  LogCapture log;
  NotifySound& p = Start();
  EXPECT_TRUE(log.Contains(": error: sound level 9 out of range, using 4\n"));
  EXPECT_EQ(p.GetVolumeLevel(), 4);
  EXPECT_EQ(PlayedSound(SOUND_MSG_9000), Expected(SOUND_MSG_9000, 128));
  // The manager then stores 4.
  NotifySoundManager manager(p, Clock::System());
  manager.CheckSoundLevel();
  EXPECT_EQ(ConfigManager::Instance()->GetSoundLevel(), 4);
  ConfigManager stored;
  ASSERT_TRUE(stored.ReadConfiguration());
  EXPECT_EQ(stored.GetCalibConf()->DSM.SoundLevel, 4);
}

TEST_F(NotifySoundTest, FilesNotInTheDeviceFormatAreRefused) {
  NotifySound& p = Start();
  // Only the 22050 Hz mono 16-bit file matches the device format. The others differ in one
  // property each, or are not WAV data at all, or do not exist.
  WriteWav(root.Path("/mnt/sdcard/44100.wav"), 44100, 1, 16, 4410);
  WriteWav(root.Path("/mnt/sdcard/stereo.wav"), 22050, 2, 16, 2205);
  WriteWav(root.Path("/mnt/sdcard/8bit.wav"), 22050, 1, 8, 2205);
  WriteWav(root.Path("/mnt/sdcard/good.wav"), 22050, 1, 16, 2205);
  root.WriteFile("/mnt/sdcard/noise.wav", std::string(3000, 'x'));
  LogCapture log;
  for (const char* name : {"44100", "stereo", "8bit", "noise", "missing"}) {
    const std::string path = std::string("/mnt/sdcard/") + name + ".wav";
    EXPECT_FALSE(p.PlayOnce(path.c_str(), 128)) << name;
    EXPECT_TRUE(log.Contains("failed to open wave file: " + root.Path(path) + " error: ")) << name;
  }
  // A file that fails to load takes no one-shot slot.
  EXPECT_EQ(p.GetOneShotCount(), 0);  // refused ones are not counted
  EXPECT_TRUE(p.PlayOnce("/mnt/sdcard/good.wav", 128));
}

TEST_F(NotifySoundTest, APathLongerThanItsFieldIsRefused) {
  NotifySound& p = Start();
  // A 120-character folder makes the full path longer than the field it must fit in, even though
  // the file itself exists.
  const std::string folder = "/mnt/sdcard/" + std::string(120, 'd');
  const std::string path = folder + "/9000.wav";
  WriteWav(root.Path("/mnt/sdcard/short.wav"), 22050, 1, 16, 2205);
  std::filesystem::create_directories(root.Path(folder));
  std::filesystem::copy_file(root.Path("/mnt/sdcard/short.wav"), root.Path(path));
  LogCapture log;
  EXPECT_FALSE(p.PlayOnce(path.c_str(), 128));
  EXPECT_TRUE(log.Contains(": error: sound file path too long ("));
  EXPECT_EQ(p.GetOneShotCount(), 0);
  // A null file name is refused with its own message.
  EXPECT_FALSE(p.PlayOnce(nullptr, 128));
  EXPECT_TRUE(log.Contains(": error: filename and Audio parameters NULL\n"));
}

TEST_F(NotifySoundTest, CloseIsIdempotentAndRefusesWhatFollows) {
  NotifySound& p = Start();
  // The second Close must do nothing. After it, every call is refused or reports that the sound is
  // not playing.
  p.Close();
  p.Close();
  LogCapture log;
  EXPECT_FALSE(p.PlayOnce("/kora7/res/sound/WARN/9000.wav", 128));
  EXPECT_TRUE(log.Contains(": error: audio disabled\n"));
  EXPECT_FALSE(p.isPlaying(SOUND_MSG_0001));
  EXPECT_FALSE(p.Stop(SOUND_MSG_0001));
  p.Play(SOUND_MSG_9000);
  EXPECT_TRUE(log.Contains("audio disabled\n"));
}

TEST_F(NotifySoundTest, WithoutSdlAudioThePlayerRefusesEverything) {
  // Audio is shut down before construction, so Open fails and the player stays disabled.
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  LogCapture log;
  NotifySound& p = Start();
  EXPECT_TRUE(log.Contains("notify_sound:Open:"));
  EXPECT_TRUE(log.Contains(": error: SDL_INIT_AUDIO not initialized\n"));
  EXPECT_FALSE(p.IsEnabled());
  EXPECT_FALSE(p.PlayOnce("/kora7/res/sound/WARN/9000.wav", 128));
  EXPECT_FALSE(p.isPlaying(SOUND_MSG_0001));
  // The player is released before audio is brought back, so later tests find the subsystem as
  // SetUp expects it.
  player.reset();
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0);
}

// One-shots started from four threads while another looks sounds up and
// changes levels, and SDL's thread mixes and frees them (run under the
// address sanitizer, and the thread sanitizer in its optional build).
TEST_F(NotifySoundTest, OneShotsFromFourThreadsAgainstLookupsAndFrees) {
  // SDL's disk driver reads SDL_DISKAUDIODELAY when the device opens. Unsetting it right after
  // Start keeps other tests on the default period.
  setenv("SDL_DISKAUDIODELAY", "10", 1);  // fast callbacks: many frees
  NotifySound& p = Start();
  unsetenv("SDL_DISKAUDIODELAY");
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // Calls may fail when all slots are taken; only successful ones are counted.
        if (p.PlayOnce("/kora7/res/sound/GUIDE/EN/5000.wav", 64)) ++started;
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  threads.emplace_back([&] {
    // SOUND_MSG_NONE is looked up alongside real ids. Every 50th pass plays a sound and every
    // 200th toggles the level, racing against the callback that frees finished one-shots.
    const __sound_msg_id ids[] = {SOUND_MSG_0001, SOUND_MSG_9000, SOUND_MSG_NONE, SOUND_MSG_5000};
    for (int i = 0; !stop; ++i) {
      const __sound_msg_id id = ids[i % 4];
      p.isPlaying(id);
      p.GetVolume(id);
      p.Length(id);
      if (i % 50 == 0) p.Play(id);
      if (i % 200 == 0) p.ToggleSoundLevel();
    }
  });
  std::this_thread::sleep_for(milliseconds(1500));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_GT(started.load(), 30);
  // Once the threads stop, every one-shot must finish and be freed.
  EXPECT_TRUE(WaitUntil([&] { return p.GetOneShotCount() == 0; }));
}

}  // namespace
