// The recorder's own timings on the steady clock, for the normal file being
// written: how long its packets waited between the encode stage queueing
// them and the writer taking them (queued -> written), how long each flush
// of the card took, and how long taking a slot over for the file took. Told
// as one line when the file closes, then started afresh.
//
// The recorder thread adds ages and take-overs, the sync thread flushes:
// every call takes the object's lock.
#ifndef MAIN_KORA_RECORD_RECORD_TIMINGS_H_
#define MAIN_KORA_RECORD_RECORD_TIMINGS_H_

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

class RecordTimings {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // At most this many samples of each kind are kept (a 120 s file at 30
  // frames and 21.5 audio blocks a second holds about 6200 packets); later
  // ones still count, in the maximum too.
  static constexpr size_t kMaxSamples = 8192;

  void AddPacketAge(Duration age);
  void AddFlush(Duration took);
  void AddTakeOver(Duration took);

  // "packets queued->written N median A ms p99 B ms max C ms; card flushes
  // N median A ms max C ms; take-overs N median A ms max C ms" (kinds
  // without samples left out); empty when nothing was added.
  std::string Text() const;
  void Clear();

 private:
  struct Samples {
    std::vector<Duration> values;
    size_t count = 0;
    Duration max{};

    void Add(Duration value);
  };
  static std::string Figures(const char* what, const Samples& samples, bool withP99);

  mutable std::mutex mMutex;
  Samples mAges;
  Samples mFlushes;
  Samples mTakeOvers;
};

#endif  // MAIN_KORA_RECORD_RECORD_TIMINGS_H_
