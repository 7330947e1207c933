/*
 * Compares each accelerometer sample with the previous one by the length of the difference vector
 * and reports a shock when it exceeds the threshold, but never within kQuietSeconds of the last
 * report on the steady clock. ThresholdFor turns a sensitivity level and chip into a value for
 * SetThreshold.
 */
#include "main/kora/device/shock_detector.h"

#include <cmath>

namespace {
// Thresholds of levels 1 to 5, by chip.
constexpr int kChip12[5] = {1050, 900, 750, 600, 450};
constexpr int kChip3[5] = {800, 700, 600, 450, 350};
}  // namespace

// Level 1 has the highest threshold and so is the least sensitive: level 5 on chip 3 gives 350,
// level 1 on chip 1 gives 1050.
int ShockDetector::ThresholdFor(unsigned sensitivity, int chip) {
  if (sensitivity < 1 || sensitivity > 5) return kDefaultThreshold;
  if (chip == 1 || chip == 2) return kChip12[sensitivity - 1];
  if (chip == 3) return kChip3[sensitivity - 1];
  return kDefaultThreshold;
}

bool ShockDetector::OnSample(int x, int y, int z) {
  const long long now = mClock.SteadySeconds();
  bool shock = false;
  // The first sample only sets the baseline and starts the quiet period, so nothing is reported
  // during the first 5 s.
  if (!mHasSample) {
    mHasSample = true;
    mLastShock = now;
  } else {
    const double dx = static_cast<double>(x) - mX;
    const double dy = static_cast<double>(y) - mY;
    const double dz = static_cast<double>(z) - mZ;
    // Example: (0,0,1000) then (600,0,1000) is a jump of 600, a shock at the default threshold of
    // 70.
    const double jump = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (jump > mThreshold && now - mLastShock >= kQuietSeconds) {
      mLastShock = now;
      shock = true;
    }
  }
  mX = x;
  mY = y;
  mZ = z;
  return shock;
}
