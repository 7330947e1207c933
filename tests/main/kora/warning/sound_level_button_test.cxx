// The sound-level button on the simulated board: the sound manager's thread
// with the real player (SDL's disk audio driver as the loudspeaker), the
// executor and the settings on the root's flash.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "main/kora/config/config_manager.h"
#include "main/kora/warning/notify_sound.h"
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

class SoundLevelButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test needs its own namespaces; outside them the executor and the disk audio would act on
    // the real system.
    ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
    ASSERT_TRUE(executor.Start()) << executor.Output();
    ASSERT_TRUE(audio.Initialised());
    ConfigManager::Instance()->Init();
  }
  void TearDown() override {
    // Each singleton the test touched is destroyed here, so no instance is left over from this
    // fixture's root.
    Singleton<NotifySoundManager>::Destroy();
    ConfigManager::Destroy();
    SaveImageManager::Destroy();
  }

  // Members are built in declaration order: the executor and the disk audio both take the root, so
  // the root must come first.
  TestRoot root;
  ExecutorProcess executor{root};
  DiskAudio audio{root.path()};
};

TEST_F(SoundLevelButtonTest, FromFourPlaysAtOneAndIsStoredAboutTwelveSecondsLater) {
  // Set before the manager singleton is first made.
  ConfigManager::Instance()->GetCalibConf()->DSM.HWSwitchLock = true;
  LogCapture log;
  NotifySoundManager* manager = Singleton<NotifySoundManager>::Instance();
  // Peek is checked against null: making the manager must already have made the player.
  NotifySound* player = Singleton<NotifySound>::Peek();
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(manager->GetClassname(), "NotifySoundMTh");
  ASSERT_EQ(manager->Start(0, 0), 0);
  const auto started = steady_clock::now();
  const Samples sound = WavSamples(player->GetSoundFile(SOUND_MSG_9050));
  ASSERT_FALSE(sound.empty());
  // Waits for the start-up sound to end, so the capture after `from` holds only the sound the
  // toggle starts.
  EXPECT_TRUE(WaitUntil([&] { return !player->isPlaying(SOUND_MSG_0001); }));
  ASSERT_TRUE(audio.WaitPeriods(2));
  const size_t from = audio.SampleCount();

  manager->ToggleSoundLevel();
  EXPECT_EQ(player->GetVolumeLevel(), 1);
  // Four periods of slack beyond the sound's length leave room for the delay before playback
  // starts.
  ASSERT_TRUE(audio.WaitForSamples(from + sound.size() + 4 * DiskAudio::kPeriod));
  const Samples all = audio.Read();
  const size_t start = DiskAudio::FirstSound(all, from);
  ASSERT_NE(start, DiskAudio::kNone);
  // The played samples must equal the file's samples scaled by the factor this test expects at
  // level 1.
  EXPECT_EQ(DiskAudio::Slice(all, start, sound.size()), Scaled(sound, 32));

  // The thread's idle checks find the new level and store it, once.
  ASSERT_TRUE(log.WaitFor("Change Vol Lev 4 to 1", seconds(16)));
  // More than nine seconds have passed since Start, so the level is not stored at the moment of
  // the toggle.
  EXPECT_GT(steady_clock::now() - started, seconds(9));
  EXPECT_TRUE(WaitUntil([] {
    // A fresh ConfigManager reads the flash, so it sees what was written there and not the
    // singleton's memory.
    ConfigManager stored;
    return stored.ReadConfiguration() && stored.GetCalibConf()->DSM.SoundLevel == 1;
  }));
  // A further check with the level unchanged must not log or store again, so the count stays at
  // one.
  manager->CheckSoundLevel();
  EXPECT_EQ(log.Count("Change Vol Lev"), 1);
  EXPECT_EQ(ConfigManager::Instance()->GetSoundLevel(), 1);
}

}  // namespace
