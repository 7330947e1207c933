/*
 * Turns posted notification states into sounds on the manager's thread. SetSoundState stores the
 * latest state and count under mStateLock and wakes Run. Run's pass goes through ProcessSound and
 * PlayNotifySound to PlaySound, which checks the player and mLastStart to decide whether the
 * mapped sound starts. Between passes Run copies the player's volume level into the configuration
 * with CheckSoundLevel. mStateLock is recursive, so the pass re-enters it while Run already holds
 * it.
 */
#include "main/kora/warning/notify_sound_manager.h"

#include "main/kora/config/config_manager.h"
#include "main/kora/base/error_line.h"
#include "main/kora/warning/notify_sound.h"

namespace {

constexpr char kSourceName[] = "notify_sound_manager";
// The state whose sound is waited for to its end.
constexpr KORA_NOTIFY_STATE kWaitedState = KORA_NOTIFY_DISTRACTION_1;
// Idle waits between two level checks, and posted passes between two.
constexpr int kIdleChecks = 10;
constexpr int kPostedChecks = 100;
// Phone repeat interval in ms, used only while DSM.TimeoutFeature is off; with it on, the phone
// row gets 0, so no interval applies.
constexpr int32_t kPhoneInterval = 30000;

#define MANAGER_ERROR(format, ...) KORA_ERROR_LINE(kSourceName, format, ##__VA_ARGS__)

}  // namespace

NotifySoundManager::NotifySoundManager()
    : mPlayer(Singleton<NotifySound>::Instance()), mOwnsPlayer(true), mClock(Clock::System()), mStateLock("") {
  OnCreate();
}

NotifySoundManager::NotifySoundManager(SoundPlayer& player, const Clock& clock)
    : mPlayer(&player), mOwnsPlayer(false), mClock(clock), mStateLock("") {
  OnCreate();
}

// The stop request wakes Run out of its wait before StopUntilExit. Only then is an owned player
// singleton destroyed, since every pass calls it.
NotifySoundManager::~NotifySoundManager() {
  ThreadStop();
  StopUntilExit();
  if (mOwnsPlayer) Singleton<NotifySound>::Destroy();
}

int NotifySoundManager::OnCreate() {
  SetClassname("NotifySoundMTh");
  InitNotiSoundMap();
  return 0;
}

void NotifySoundManager::OnDestroy() { ThreadStop(); }

void NotifySoundManager::ThreadStop() {
  // The flag first, without the lock: a pass waiting for a sound's end sees
  // it and leaves, so the lock comes free at once.
  DeviceThread::ThreadStop();
  { std::lock_guard<StateLock> lock(mStateLock); }
  // Taking and dropping mStateLock before notifying means Run is either before its predicate
  // check, where it sees the stop flag, or blocked in wait_for, where this wake reaches it.
  // Without it the wake could fall between the two and Run would sleep out kIdleWait.
  mWake.notify_all();
}

void NotifySoundManager::InitNotiSoundMap() {
  const bool timeoutFeature = ConfigManager::Instance()->GetCalibConf()->DSM.TimeoutFeature;
  struct Row {
    KORA_NOTIFY_STATE state;
    SoundProperty property;
  };
  const Row rows[] = {
      {KORA_NOTIFY_NONE, {SOUND_MSG_NONE, 0, 0, 0}},
      {KORA_NOTIFY_NO_WARNING, {SOUND_MSG_NONE, 0, 0, 0}},
      {KORA_NOTIFY_DROWSINESS_1, {SOUND_MSG_1000, 0, 0, 0}},
      {KORA_NOTIFY_DROWSINESS_2, {SOUND_MSG_1010, 0, 0, 0}},
      {KORA_NOTIFY_DISTRACTION_1, {SOUND_MSG_1020, 0, 0, 0}},
      {KORA_NOTIFY_DISTRACTION_2, {SOUND_MSG_1025, 0, 0, 0}},
      {KORA_NOTIFY_HEADDOWN_1, {SOUND_MSG_1021, 0, 0, 0}},
      {KORA_NOTIFY_HEADDOWN_2, {SOUND_MSG_1021, 0, 0, 0}},
      {KORA_NOTIFY_YAWNING_2, {SOUND_MSG_1030, 0, 0, 0}},
      {KORA_NOTIFY_YAWNING_1, {SOUND_MSG_1030, 0, 0, 0}},
      {KORA_NOTIFY_SMOKING, {SOUND_MSG_2000, 0, 0, 5000}},
      {KORA_NOTIFY_PHONE, {SOUND_MSG_2010, 0, 0, timeoutFeature ? 0 : kPhoneInterval}},
      {KORA_NOTIFY_SEATBELT, {SOUND_MSG_2020, 0, 0, 5000}},
      {KORA_NOTIFY_ABSENCE, {SOUND_MSG_0999, 0, 0, 3000}},
      {KORA_NOTIFY_GUIDE_6030, {SOUND_MSG_6030, 1, 0, 0}},
      {KORA_NOTIFY_GUIDE_5020, {SOUND_MSG_5020, 1, 0, 0}},
      {KORA_NOTIFY_GUIDE_5030, {SOUND_MSG_5030, 1, 0, 0}},
      {KORA_NOTIFY_GUIDE_5040, {SOUND_MSG_5040, 1, 0, 0}},
      {KORA_NOTIFY_GUIDE_5000, {SOUND_MSG_5000, 1, 0, 0}},
      {KORA_NOTIFY_GUIDE_5010, {SOUND_MSG_5010, 1, 0, 0}},
      {KORA_NOTIFY_SD_CARD, {SOUND_MSG_5050, 1, 0, 0}},
      {KORA_NOTIFY_CAMERA_BLOCKED, {SOUND_MSG_9060, 1, 0, 0}},
      {KORA_NOTIFY_BUTTON_3, {SOUND_MSG_9000, 1, 0, 0}},
      {KORA_NOTIFY_SOUND_LEVEL, {SOUND_MSG_9050, 0, 1, 0}},
      {KORA_NOTIFY_STARTUP, {SOUND_MSG_0010, 1, 0, 0}},
      {KORA_NOTIFY_GUIDE_6000, {SOUND_MSG_6000, 1, 0, 0}},
      {KORA_NOTIFY_CALIBRATION, {SOUND_MSG_9000, 0, 0, 3000}},
      {KORA_NOTIFY_GUIDE_6010, {SOUND_MSG_6010, 1, 0, 0}},
      {KORA_NOTIFY_GUIDE_7000, {SOUND_MSG_7000, 1, 0, 0}},
      {KORA_NOTIFY_GUIDE_7010, {SOUND_MSG_7010, 1, 0, 0}},
      {KORA_NOTIFY_CAMERA_SETUP_DONE, {SOUND_MSG_9010, 1, 0, 0}},
      {KORA_NOTIFY_REBOOT, {SOUND_MSG_6020, 1, 0, 0}},
      {KORA_NOTIFY_WIFI_ON, {SOUND_MSG_6040, 1, 0, 0}},
  };
  // Cleared first because emplace leaves an existing key untouched, so a rebuild would otherwise
  // keep the old properties.
  mSoundMap.clear();
  for (const Row& row : rows) mSoundMap.emplace(row.state, row.property);
}

NotifySoundManager::SoundProperty NotifySoundManager::GetSoundProperty(KORA_NOTIFY_STATE state) {
  std::lock_guard<StateLock> lock(mStateLock);
  const auto found = mSoundMap.find(state);
  return found != mSoundMap.end() ? found->second : SoundProperty{SOUND_MSG_NONE, 0, 0, 0};
}

bool NotifySoundManager::SetSoundState(KORA_NOTIFY_STATE state, int count) {
  // A pass may hold the lock: try for 50 ms. Polled with plain try_lock
  // rather than a timed lock, which clang 14's ThreadSanitizer (the
  // concurrency tests' checker) cannot follow.
  std::unique_lock<StateLock> lock(mStateLock, std::try_to_lock);
  // The 50 ms are counted from the first failed try; with 1 ms sleeps that allows about 50 further
  // tries.
  const Clock::SteadyTime deadline = mClock.SteadyNow() + kPostWait;
  while (!lock.owns_lock()) {
    if (mClock.SteadyNow() >= deadline) return false;
    mClock.SleepFor(kPostPoll);
    lock.try_lock();
  }
  if (state == KORA_NOTIFY_NONE && mPending && mState != KORA_NOTIFY_NONE) return true;
  // A post not yet taken is overwritten: the thread plays only the latest state and count.
  mState = state;
  mCount = count;
  mPending = true;
  lock.unlock();
  mWake.notify_all();
  return true;
}

void NotifySoundManager::ToggleSoundLevel() {
  if (!ConfigManager::Instance()->GetCalibConf()->DSM.HWSwitchLock) {
    MANAGER_ERROR("Toggle Lev Fail. Check Lock H/W Switch");
    return;
  }
  mPlayer->ToggleSoundLevel();
  // Count 1 of the level state plays SOUND_MSG_9050, which has no interval; if the post is
  // dropped, the level has still changed, silently.
  SetSoundState(KORA_NOTIFY_SOUND_LEVEL, 1);
}

void NotifySoundManager::CheckSoundLevel() {
  ConfigManager* config = ConfigManager::Instance();
  const int live = config->GetSoundLevel();
  const int player = mPlayer->GetVolumeLevel();
  if (live == player) return;
  MANAGER_ERROR("Change Vol Lev %d to %d", live, player);
  config->GetCalibConf()->DSM.SoundLevel = static_cast<uint8_t>(player);
  config->SetSoundLevel(player);
  config->WriteConfiguration(false);
}

void NotifySoundManager::ProcessSound() {
  std::lock_guard<StateLock> lock(mStateLock);
  // The lock stays held through the whole play, including the wait for a state-28 sound, so posts
  // made meanwhile give up after kPostWait and are lost.
  mPending = false;  // taken
  PlayNotifySound(mState);
}

void NotifySoundManager::PlayNotifySound(KORA_NOTIFY_STATE state) {
  std::lock_guard<StateLock> lock(mStateLock);
  // A state without an entry gets a zero one (it plays nothing).
  const SoundProperty property = mSoundMap.emplace(state, SoundProperty{SOUND_MSG_NONE, 0, 0, 0}).first->second;
  if (property.id == SOUND_MSG_NONE || mCount < 1) return;
  const bool wait = state == kWaitedState;
  // With mCount 3, state 28 starts its sound, waits it out and restarts it three times in a row;
  // other states find the sound still playing on later rounds and call Play on it again.
  for (int i = 0; i < mCount; ++i) PlaySound(property.id, wait, !wait, property.interval);
}

void NotifySoundManager::PlaySound(__sound_msg_id id, bool wait, bool force, int interval) {
  if (mPlayer->isPlaying(id)) {
    // Play starts only a ready sound: one still playing is not restarted.
    if (force) mPlayer->Play(id);
    return;
  }
  if (interval == 0) {
    mPlayer->Play(id);
    if (wait) WaitWhilePlaying(id);
    return;
  }
  // Smoking, 5000 ms: a request at 0 plays and records 0; at 3000 nothing happens; at 6000 the
  // record is erased; the next request records its time and plays.
  const Clock::SteadyTime now = mClock.SteadyNow();
  const auto last = mLastStart.find(id);
  if (last == mLastStart.end()) {
    mLastStart.emplace(id, now);
    mPlayer->Play(id);
    return;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last->second).count();
  // Within the interval nothing plays; the first request after it only
  // clears the record, and the one after that plays again.
  if (interval > elapsed) return;
  mLastStart.erase(last);
}

void NotifySoundManager::WaitWhilePlaying(__sound_msg_id id) {
  // For a 2 s sound the wait ends at most 3 s after it began.
  const Clock::SteadyTime deadline = mClock.SteadyNow() + mPlayer->Length(id) + kPlayingSlack;
  while (!IsStopping() && mPlayer->isPlaying(id) && mClock.SteadyNow() < deadline) {
    mClock.SleepFor(kPlayingPoll);
  }
}

void NotifySoundManager::Run() {
  int counter = 0;
  std::unique_lock<StateLock> lock(mStateLock);
  while (!IsStopping()) {
    const bool posted = mWake.wait_for(lock, kIdleWait, [this] { return mPending || IsStopping(); });
    if (IsStopping()) return;
    // The counter is shared. While idle, with 1 s waits, it climbs from 0 to 11 and the twelfth
    // wait runs CheckSoundLevel, about every 12 s; posted passes advance it too but check only
    // past 100.
    const int bound = posted ? kPostedChecks : kIdleChecks;
    if (counter > bound) {
      counter = 0;
      // The flash write outlasts a post's 50 ms: posts may come meanwhile.
      lock.unlock();
      CheckSoundLevel();
      // Posts made while unlocked set mPending. The pass below takes the latest one, and a post
      // after it makes the next wait_for return at once.
      lock.lock();
    } else {
      ++counter;
    }
    if (posted) ProcessSound();
  }
}
