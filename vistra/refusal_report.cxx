/*
 * Rate-limits console lines about refused clients.
 */
#include "vistra/refusal_report.h"

RefusalReport::RefusalReport(int maxClients, const Clock& clock) : mMaxClients(maxClients), mClock(clock) {}

std::string RefusalReport::Refused() {
  mLastRefusal = mClock.SteadyNow();
  if (mInBurst) {
    ++mUnsaid;
    return "";
  }
  mInBurst = true;
  mLastSaid = mLastRefusal;
  // With a cap of 8, refusals at 0 s, 1 s and 1.5 s give this line at 0 s, then Tick at 3.5 s says
  // "2 more connections closed".
  return "more than " + std::to_string(mMaxClients) + " clients: connection closed";
}

std::string RefusalReport::Tick() {
  if (!mInBurst) return "";
  const Clock::SteadyTime now = mClock.SteadyNow();
  const bool ended = now - mLastRefusal >= kQuiet;
  std::string line;
  // A count is said when the burst has ended or kEvery has passed since the last line.
  if (mUnsaid > 0 && (ended || now - mLastSaid >= kEvery)) {
    line = "more than " + std::to_string(mMaxClients) + " clients: " + std::to_string(mUnsaid) +
           " more connection" + (mUnsaid == 1 ? "" : "s") + " closed";
    mUnsaid = 0;
    mLastSaid = now;
  }
  if (ended) mInBurst = false;
  return line;
}
