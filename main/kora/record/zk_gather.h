// ZkGather: fills the clip overlay's record (ZKRealTime) from the shared
// state board and the settings before each clip frame (the sub-stream
// thread calls it when the clip overlay is on). Version, serial and driver
// in upper case; the speed as the board has it; the first monitoring event
// that applies, by priority; the position only with a GPS fix; the local
// date and time.
//
// "IMPACT" comes from the board's OSD G-sensor mark, which the G-sensor
// raises: the first gather that sees it notes the time, and the first one
// more than five seconds later lowers the mark again, so the event shows
// for about five seconds. The ZkGatherer keeps that time on a steady clock
// a test can drive.
#ifndef MAIN_KORA_RECORD_ZK_GATHER_H_
#define MAIN_KORA_RECORD_ZK_GATHER_H_

#include <chrono>
#include <mutex>
#include <optional>

#include "main/kora/base/clock.h"
#include "main/kora/record/driving_data_sources.h"
#include "main/kora/record/zk_realtime.h"

class ZkGatherer {
 public:
  static constexpr std::chrono::seconds kImpactShown{5};

  explicit ZkGatherer(const Clock& clock = Clock::System()) : mClock(clock) {}
  ZkGatherer(const ZkGatherer&) = delete;
  ZkGatherer& operator=(const ZkGatherer&) = delete;

  // Fills `record` (zeroed first) from `sources`; nothing but the version,
  // the serial and the date without a board. Writes the record under the
  // lock of zkRealTime.
  void Gather(const DrivingDataSources& sources, ZKRealTime* record);

  // The event text for the board's state (empty when none applies).
  static const char* EventText(unsigned pfid, uint32_t psr, bool impact, bool covered);

 private:
  const Clock& mClock;
  std::mutex mMutex;
  std::optional<Clock::SteadyTime> mImpactSeen;  // mMutex
};

// With the process's sources, clock and gatherer.
void ZkGather(ZKRealTime* record);

#endif  // MAIN_KORA_RECORD_ZK_GATHER_H_
