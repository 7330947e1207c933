// NotifySoundManager with a recording player: the sound map, the repeat
// intervals on a driven clock, counts, the state-28 wait, the level button
// and the level's storage, and its thread's handling of posts.
#include "main/kora/warning/notify_sound_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "tests/main/kora/warning/recording_player.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class NotifySoundManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    manager.reset();
    ConfigManager::Destroy();
    SaveImageManager::Destroy();
  }

  NotifySoundManager& Manager() {
    if (!manager) manager = std::make_unique<NotifySoundManager>(player, clock);
    return *manager;
  }
  // Posts a state and plays it as the thread's pass would.
  void Post(KORA_NOTIFY_STATE state, int count = 1) {
    ASSERT_TRUE(Manager().SetSoundState(state, count));
    Manager().ProcessSound();
  }

  FakeClock clock;
  RecordingPlayer player;
  std::unique_ptr<NotifySoundManager> manager;
};

TEST_F(NotifySoundManagerTest, SoundMapEntries) {
  struct Case {
    int state;
    __sound_msg_id id;
    int guide;
    int once;
    int interval;
  };
  const Case cases[] = {
      {-1, SOUND_MSG_NONE, 0, 0, 0},   {27, SOUND_MSG_NONE, 0, 0, 0},   {32, SOUND_MSG_1000, 0, 0, 0},
      {33, SOUND_MSG_1010, 0, 0, 0},   {28, SOUND_MSG_1020, 0, 0, 0},   {29, SOUND_MSG_1025, 0, 0, 0},
      {30, SOUND_MSG_1021, 0, 0, 0},   {31, SOUND_MSG_1021, 0, 0, 0},   {34, SOUND_MSG_1030, 0, 0, 0},
      {35, SOUND_MSG_1030, 0, 0, 0},   {36, SOUND_MSG_2000, 0, 0, 5000}, {37, SOUND_MSG_2010, 0, 0, 30000},
      {38, SOUND_MSG_2020, 0, 0, 5000}, {26, SOUND_MSG_0999, 0, 0, 3000}, {39, SOUND_MSG_6030, 1, 0, 0},
      {41, SOUND_MSG_5020, 1, 0, 0},   {45, SOUND_MSG_5010, 1, 0, 0},   {46, SOUND_MSG_5050, 1, 0, 0},
      {47, SOUND_MSG_9060, 1, 0, 0},   {48, SOUND_MSG_9000, 1, 0, 0},   {49, SOUND_MSG_9050, 0, 1, 0},
      {0, SOUND_MSG_0010, 1, 0, 0},    {7, SOUND_MSG_9000, 0, 0, 3000}, {21, SOUND_MSG_9010, 1, 0, 0},
      {1, SOUND_MSG_6020, 1, 0, 0},    {50, SOUND_MSG_6040, 1, 0, 0},   {3, SOUND_MSG_7000, 1, 0, 0},
      {99, SOUND_MSG_NONE, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const NotifySoundManager::SoundProperty p = Manager().GetSoundProperty(static_cast<KORA_NOTIFY_STATE>(c.state));
    EXPECT_EQ(p.id, c.id) << "state " << c.state;
    EXPECT_EQ(p.guide, c.guide) << "state " << c.state;
    EXPECT_EQ(p.once, c.once) << "state " << c.state;
    EXPECT_EQ(p.interval, c.interval) << "state " << c.state;
  }
}

TEST_F(NotifySoundManagerTest, PhoneIntervalFollowsTheTimeoutFeature) {
  ConfigManager::Instance()->GetCalibConf()->DSM.TimeoutFeature = true;
  EXPECT_EQ(Manager().GetSoundProperty(KORA_NOTIFY_PHONE).interval, 0);
  for (int i = 0; i < 3; ++i) {
    Post(KORA_NOTIFY_PHONE);
    clock.Advance(milliseconds(300));
  }
  EXPECT_EQ(player.Started(), (std::vector<__sound_msg_id>{SOUND_MSG_2010, SOUND_MSG_2010, SOUND_MSG_2010}));
}

TEST_F(NotifySoundManagerTest, PhoneWithoutTheTimeoutFeatureRepeatsAfterThirtySeconds) {
  std::vector<int> playedAt;
  for (int t = 0; t <= 62000; t += 1000) {
    const size_t before = player.Started().size();
    Post(KORA_NOTIFY_PHONE);
    if (player.Started().size() > before) playedAt.push_back(t);
    clock.Advance(milliseconds(1000));
  }
  // 30 s after the start the record is cleared, the next post plays.
  EXPECT_EQ(playedAt, (std::vector<int>{0, 31000, 62000}));
}

TEST_F(NotifySoundManagerTest, SmokingEveryThreeHundredMilliseconds) {
  std::vector<int> playedAt;
  for (int t = 0; t <= 11000; t += 300) {
    const size_t before = player.Started().size();
    Post(KORA_NOTIFY_SMOKING);
    if (player.Started().size() > before) playedAt.push_back(t);
    clock.Advance(milliseconds(300));
  }
  // Plays at 0; the first post after 5 s (5100) only clears the record; the
  // next one (5400) plays; and so on.
  EXPECT_EQ(playedAt, (std::vector<int>{0, 5400, 10800}));
}

TEST_F(NotifySoundManagerTest, NoneAndNoWarningNeitherPlayNorStop) {
  player.SetPlaying(SOUND_MSG_1000);
  Post(KORA_NOTIFY_NONE);
  Post(KORA_NOTIFY_NO_WARNING);
  Post(static_cast<KORA_NOTIFY_STATE>(99));
  EXPECT_EQ(player.CallCount(), 0u);
  EXPECT_TRUE(player.isPlaying(SOUND_MSG_1000));
}

TEST_F(NotifySoundManagerTest, TheSilentStateDoesNotReplaceASoundNotYetTaken) {
  // The service posts the start-up sound; a warning pass posts silence
  // before the thread took it.
  ASSERT_TRUE(Manager().SetSoundState(KORA_NOTIFY_STARTUP, 1));
  ASSERT_TRUE(Manager().SetSoundState(KORA_NOTIFY_NONE, 1));
  Manager().ProcessSound();
  EXPECT_EQ(player.Started(), std::vector<__sound_msg_id>{SOUND_MSG_0010});
  // Once taken, silence is posted as before (and plays nothing).
  Post(KORA_NOTIFY_NONE);
  EXPECT_EQ(player.Started().size(), 1u);
}

TEST_F(NotifySoundManagerTest, CountedPostPlaysOnceWhileItsSoundLasts) {
  player.KeepPlaying(SOUND_MSG_9010, seconds(1));
  Post(KORA_NOTIFY_CAMERA_SETUP_DONE, 3);
  EXPECT_EQ(player.Started(), std::vector<__sound_msg_id>{SOUND_MSG_9010});
  EXPECT_EQ(player.Plays().size(), 3u);  // the two later calls find it playing
  Post(KORA_NOTIFY_BUTTON_3, 0);
  EXPECT_EQ(player.Plays().size(), 3u);  // count 0 plays nothing
}

TEST_F(NotifySoundManagerTest, AbsenceIntervalThreeSeconds) {
  for (int i = 0; i < 5; ++i) {
    Post(KORA_NOTIFY_ABSENCE, 2);
    clock.Advance(milliseconds(1000));
  }
  // 0 s plays; at 3 s the first of the two calls clears the record and the
  // second plays.
  EXPECT_EQ(player.Started(), (std::vector<__sound_msg_id>{SOUND_MSG_0999, SOUND_MSG_0999}));
}

TEST_F(NotifySoundManagerTest, LevelButtonNeedsTheHardwareSwitchLock) {
  ConfigManager::Instance()->GetCalibConf()->DSM.HWSwitchLock = false;
  {
    LogCapture log;
    Manager().ToggleSoundLevel();
    EXPECT_TRUE(log.Contains("notify_sound_manager:ToggleSoundLevel:"));
    EXPECT_TRUE(log.Contains(": error: Toggle Lev Fail. Check Lock H/W Switch\n"));
  }
  Manager().ProcessSound();
  EXPECT_EQ(player.GetVolumeLevel(), 4);
  EXPECT_TRUE(player.Started().empty());

  ConfigManager::Instance()->GetCalibConf()->DSM.HWSwitchLock = true;
  Manager().ToggleSoundLevel();
  EXPECT_EQ(player.GetVolumeLevel(), 1);
  Manager().ProcessSound();
  EXPECT_EQ(player.Started(), std::vector<__sound_msg_id>{SOUND_MSG_9050});
}

TEST_F(NotifySoundManagerTest, CheckSoundLevelStoresThePlayersLevelOnce) {
  TestRoot root;
  ConfigManager::Instance()->Init();
  ASSERT_EQ(ConfigManager::Instance()->GetSoundLevel(), 4);
  player.SetLevel(1);
  {
    LogCapture log;
    Manager().CheckSoundLevel();
    EXPECT_EQ(log.Count("notify_sound_manager:CheckSoundLevel:"), 1);
    EXPECT_TRUE(log.Contains(": error: Change Vol Lev 4 to 1\n"));
    Manager().CheckSoundLevel();
    EXPECT_EQ(log.Count("Change Vol Lev"), 1);  // in step: no second write
  }
  EXPECT_EQ(ConfigManager::Instance()->GetSoundLevel(), 1);
  EXPECT_EQ(ConfigManager::Instance()->GetCalibConf()->DSM.SoundLevel, 1);
  ConfigManager stored;
  ASSERT_TRUE(stored.ReadConfiguration());
  EXPECT_EQ(stored.GetCalibConf()->DSM.SoundLevel, 1);
}

TEST_F(NotifySoundManagerTest, DistractionWaitsForItsSoundAtMostItsLengthAndASecond) {
  player.KeepPlaying(SOUND_MSG_1020, milliseconds(300));  // never ends by itself
  manager = std::make_unique<NotifySoundManager>(player, Clock::System());
  ASSERT_EQ(manager->Start(0, 0), 0);
  ASSERT_TRUE(manager->SetSoundState(KORA_NOTIFY_DISTRACTION_1, 1));
  ASSERT_TRUE(player.WaitForPlays(1));

  // While the pass waits it holds the state lock: a post gives up after 50 ms.
  const auto tried = steady_clock::now();
  EXPECT_FALSE(manager->SetSoundState(KORA_NOTIFY_DROWSINESS_1, 1));
  EXPECT_GE(steady_clock::now() - tried, milliseconds(50));

  // The pass ends 1.3 s after it started.
  const auto deadline = steady_clock::now() + seconds(5);
  while (!manager->SetSoundState(KORA_NOTIFY_NONE, 1) && steady_clock::now() < deadline) {
  }
  const std::vector<RecordingPlayer::Event> looks = player.Looks();
  ASSERT_GE(looks.size(), 3u);
  const auto waited = std::chrono::duration_cast<milliseconds>(looks.back().at - player.Plays().front().at);
  EXPECT_GE(waited.count(), 1200);
  EXPECT_LE(waited.count(), 1800);
  // Looks come about every 10 ms, not in a busy loop.
  EXPECT_LT(looks.size(), 200u);

  // Stopping does not wait for the sound.
  player.Finish(SOUND_MSG_1020);
  ASSERT_TRUE(manager->SetSoundState(KORA_NOTIFY_DISTRACTION_1, 1));
  ASSERT_TRUE(player.WaitForPlays(2));
  const auto stopping = steady_clock::now();
  manager->ThreadStop();
  manager->StopUntilExit();
  // Well under the 1.3 s the pass would otherwise wait for the sound.
  EXPECT_LT(steady_clock::now() - stopping, milliseconds(1000));
}

TEST_F(NotifySoundManagerTest, DistractionPassEndsWithItsSound) {
  player.KeepPlaying(SOUND_MSG_1020, milliseconds(5000));
  manager = std::make_unique<NotifySoundManager>(player, Clock::System());
  ASSERT_EQ(manager->Start(0, 0), 0);
  ASSERT_TRUE(manager->SetSoundState(KORA_NOTIFY_DISTRACTION_1, 1));
  ASSERT_TRUE(player.WaitForPlays(1));
  std::this_thread::sleep_for(milliseconds(200));
  player.Finish(SOUND_MSG_1020);
  const auto ended = steady_clock::now();
  // A post gives up after 50 ms while the pass holds the state lock; the
  // pass lets it go at its next look, which a loaded machine may delay.
  ASSERT_TRUE(WaitUntil([&] { return manager->SetSoundState(KORA_NOTIFY_BUTTON_3, 1); }));
  // Well under the 6 s (the sound's 5 s and a second) the pass would wait
  // if it did not see the sound end.
  EXPECT_LT(steady_clock::now() - ended, milliseconds(1000));
  ASSERT_TRUE(player.WaitForPlays(2));
}

// Every post the thread takes is played within a second, whenever it
// comes: also right after a pass, while the thread is between two waits.
TEST_F(NotifySoundManagerTest, EveryTakenPostReachesThePlayer) {
  manager = std::make_unique<NotifySoundManager>(player, Clock::System());
  ASSERT_EQ(manager->Start(0, 0), 0);
  const KORA_NOTIFY_STATE states[] = {KORA_NOTIFY_BUTTON_3, KORA_NOTIFY_WIFI_ON, KORA_NOTIFY_SD_CARD,
                                      KORA_NOTIFY_STARTUP, KORA_NOTIFY_REBOOT};
  std::mt19937 random(8);
  std::uniform_int_distribution<int> gap(0, 400);
  size_t taken = 0;
  int late = 0;
  for (int i = 0; i < 1000; ++i) {
    if (!manager->SetSoundState(states[i % 5], 1)) continue;
    ++taken;
    if (!player.WaitForPlays(taken, seconds(1))) {
      ++late;
      taken = player.Plays().size();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(gap(random)));
  }
  EXPECT_EQ(late, 0);
  EXPECT_GT(taken, 900u);
  // An idle wait that times out plays nothing.
  std::this_thread::sleep_for(milliseconds(1200));
  EXPECT_EQ(player.Plays().size(), taken);
  const std::vector<RecordingPlayer::Event> plays = player.Plays();
  for (size_t i = 1; i < plays.size(); ++i) EXPECT_NE(plays[i].id, plays[i - 1].id) << "post " << i;
}

}  // namespace
