/*
 * Returns seconds since a zero, asking the source until it gives one, and never negative.
 */
#include "sim/micom/scenario_time.h"

double ScenarioTime::SecondsAt(SteadyTime now) {
  if (!mZero && mSource) mZero = mSource();
  const double seconds = mZero ? std::chrono::duration<double>(now - *mZero).count() : 0;
  return seconds < 0 ? 0 : seconds;
}
