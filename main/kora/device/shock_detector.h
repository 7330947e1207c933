// ShockDetector: turns the G-sensor's samples (milli-g, every 100 ms) into
// shock events: a jump between two samples (the length of the difference
// vector) above the threshold is a shock, at most one per 5 s.
#ifndef MAIN_KORA_SHOCK_DETECTOR_H_
#define MAIN_KORA_SHOCK_DETECTOR_H_

#include "main/kora/base/clock.h"

class ShockDetector {
 public:
  static constexpr int kDefaultThreshold = 70;
  static constexpr long long kQuietSeconds = 5;

  // The threshold of a "GSensorSensitivity" level (1 to 5) for a sensor
  // chip (1 to 3); other levels or chips keep the default.
  static int ThresholdFor(unsigned sensitivity, int chip);

  explicit ShockDetector(const Clock& clock) : mClock(clock) {}

  void SetThreshold(int threshold) { mThreshold = threshold; }
  int GetThreshold() const { return mThreshold; }
  // Takes a sample; true when it is a shock to report.
  bool OnSample(int x, int y, int z);

 private:
  const Clock& mClock;
  int mThreshold = kDefaultThreshold;
  int mX = 0;
  int mY = 0;
  int mZ = 0;
  long long mLastShock = 0;  // whole seconds of the steady clock; 0: no sample yet
  bool mHasSample = false;
};

#endif  // MAIN_KORA_SHOCK_DETECTOR_H_
