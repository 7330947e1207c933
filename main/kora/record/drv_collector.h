// DRVCollector (thread "DRVCollectTh"): samples the shared state board and
// the settings ten times a second into a 120-byte driving-data record and
// hands it to the writer (DRVRecord::DRVPut).
//
// The pace follows steady-clock deadlines (each 100 ms after the one
// before), so a late sample does not shift the ones after it: ten records a
// second on average. Each record carries the wall-clock time it was taken.
#ifndef MAIN_KORA_RECORD_DRV_COLLECTOR_H_
#define MAIN_KORA_RECORD_DRV_COLLECTOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/record/record_rbuffer.h"

class DRVCollector : public DeviceThread, public Singleton<DRVCollector> {
 public:
  using Sink = std::function<void(__vbuffer_type*)>;
  static constexpr std::chrono::milliseconds kPeriod{100};

  // Samples on the system clock into DRVRecord.
  DRVCollector();
  // With a clock tests drive and where the records go (empty: DRVRecord).
  DRVCollector(const Clock& clock, Sink sink);
  ~DRVCollector() override;

  DRVCollector(const DRVCollector&) = delete;
  DRVCollector& operator=(const DRVCollector&) = delete;

  int OnCreate() override;
  // Starts the thread; the pace counts from this moment.
  int Start(int policy, int priority) override;
  // Sets the stop flag, wakes and joins the thread.
  void OnDestroy() override;
  void Run() override;

  // One period's work: a zeroed record stamped with the wall clock,
  // collected and handed on.
  void Sample();
  // Fills `rec` (120 bytes; its time already set) from the board and the
  // settings and takes the impact mark.
  void Collect(__vbuffer_type* rec);
  // Marks an impact: the next record carries it.
  void SetGsenEvent();

 private:
  // Waits until the deadline by the clock, or until stopped; false when
  // stopped.
  bool WaitUntil(Clock::SteadyTime deadline);

  const Clock& mClock;
  Sink mSink;
  Clock::SteadyTime mOrigin;  // set before the thread starts
  std::mutex mMutex;
  std::condition_variable mWake;
  std::atomic<bool> mImpact{false};
};

#endif  // MAIN_KORA_RECORD_DRV_COLLECTOR_H_
