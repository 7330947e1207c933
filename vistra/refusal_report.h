// Connections refused at the client cap, told once per burst: the first
// refusal as it comes, the ones after it as a count, said when the burst
// ends (no refusal for kQuiet) and, while a burst lasts, at most once every
// kEvery. A host opening connections in a loop cannot flood the console.
// Not thread-safe: the owner serialises Refused and Tick.
#ifndef VISTRA_REFUSAL_REPORT_H_
#define VISTRA_REFUSAL_REPORT_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "main/kora/base/clock.h"

class RefusalReport {
 public:
  static constexpr std::chrono::seconds kQuiet{2};
  static constexpr std::chrono::seconds kEvery{10};

  RefusalReport(int maxClients, const Clock& clock);

  // A connection was refused: the line to say, or "" (counted for later).
  std::string Refused();
  // Called every second or so: the count to say now, or "".
  std::string Tick();

 private:
  const int mMaxClients;
  const Clock& mClock;
  bool mInBurst = false;
  uint64_t mUnsaid = 0;  // refusals of the burst not said yet
  Clock::SteadyTime mLastRefusal{};
  Clock::SteadyTime mLastSaid{};
};

#endif  // VISTRA_REFUSAL_REPORT_H_
