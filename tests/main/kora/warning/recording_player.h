// A sound player for the sound manager's tests: records every call, starts
// a sound when Play finds it ready and reports it playing while the test
// says so.
#ifndef TESTS_MAIN_KORA_NOTIFY_RECORDING_PLAYER_H_
#define TESTS_MAIN_KORA_NOTIFY_RECORDING_PLAYER_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "main/kora/warning/sound_player.h"
#include "tests/support/wait_bound.h"

// Sticky ids, the ones given to KeepPlaying, are the only ones that stay in mPlaying after Play,
// so isPlaying stays false for every other id.
class RecordingPlayer : public SoundPlayer {
 public:
  struct Event {
    std::chrono::steady_clock::time_point at;  // real time
    __sound_msg_id id;
    bool started;  // Play found the sound ready
  };

  // Every call is recorded, whether or not it starts the sound, so WaitForPlays and Plays count
  // repeats. The notify wakes WaitForPlays.
  void Play(__sound_msg_id id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    const bool started = mPlaying.count(id) == 0;
    if (started && mSticky.count(id) != 0) mPlaying.insert(id);
    mPlays.push_back({std::chrono::steady_clock::now(), id, started});
    mChanged.notify_all();
  }
  // Each call is logged as a look with started false, so CallCount also counts polling.
  bool isPlaying(__sound_msg_id id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mLooks.push_back({std::chrono::steady_clock::now(), id, false});
    return mPlaying.count(id) != 0;
  }
  // Ids never given to KeepPlaying report 0 ms.
  std::chrono::milliseconds Length(__sound_msg_id id) override {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mLengths.find(id);
    return found != mLengths.end() ? found->second : std::chrono::milliseconds(0);
  }
  int GetVolumeLevel() override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLevel;
  }
  // Steps the level through 1 to 4 and wraps: 4 goes to 1, 2 goes to 3, and a level above 4 also
  // goes to 1.
  void ToggleSoundLevel() override {
    std::lock_guard<std::mutex> lock(mMutex);
    mLevel = mLevel >= 4 ? 1 : mLevel + 1;
  }

  // A started sound keeps playing until Finish (otherwise it ends at once).
  void KeepPlaying(__sound_msg_id id, std::chrono::milliseconds length) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSticky.insert(id);
    mLengths[id] = length;
  }
  // Marks an id as playing without a Play call, so the next Play of it is recorded with started
  // false and starts nothing.
  void SetPlaying(__sound_msg_id id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPlaying.insert(id);
  }
  // After this, the next Play of the id starts it again.
  void Finish(__sound_msg_id id) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPlaying.erase(id);
  }
  void SetLevel(int level) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLevel = level;
  }

  // Returns a copy taken under the lock, so the caller can read it while the player thread keeps
  // adding.
  std::vector<Event> Plays() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPlays;
  }
  std::vector<Event> Looks() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mLooks;
  }
  // Sounds started (Play that found them ready), in order.
  std::vector<__sound_msg_id> Started() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<__sound_msg_id> ids;
    for (const Event& e : mPlays) {
      if (e.started) ids.push_back(e.id);
    }
    return ids;
  }
  size_t CallCount() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPlays.size() + mLooks.size();
  }
  // Returns false if the bound passes before count calls to Play have been recorded. Calls that
  // found the sound busy also count.
  bool WaitForPlays(size_t count, std::chrono::milliseconds bound = WaitBound()) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, bound, [&] { return mPlays.size() >= count; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::set<__sound_msg_id> mSticky;
  std::set<__sound_msg_id> mPlaying;
  std::map<__sound_msg_id, std::chrono::milliseconds> mLengths;
  std::vector<Event> mPlays;
  std::vector<Event> mLooks;
  // Starts at the top of the 1 to 4 range that ToggleSoundLevel cycles through.
  int mLevel = 4;
};

#endif  // TESTS_MAIN_KORA_NOTIFY_RECORDING_PLAYER_H_
