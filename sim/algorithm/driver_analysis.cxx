/*
 * Turns each frame's decoded mark and flag word into the monitoring result words, and derives the
 * set-up and capture results from whatever the last Analyse call left in mFace, mMark and mResult,
 * so Analyse must run before SetupResult or CaptureResult. A feature bit reaches R[0] only when
 * the mark shows it, its flag is set and the speed gate passes. The duration start times and the
 * set of captured ids outlive each call: durations run across frames until a frame without the
 * condition resets them, and a captured id stays known for later frames.
 */
#include "sim/algorithm/driver_analysis.h"

#include <algorithm>
#include <chrono>

#include "main/kora/base/byte_codec.h"

namespace {
// R[0] bits.
constexpr uint32_t kNoFace = 0x1;
constexpr uint32_t kLensCovered = 0x80;
constexpr uint32_t kPoseValid = 0x3000000;  // R[36] and R[37] hold the pose
constexpr uint32_t kStateEvents = 0x1FF;    // mark state bits 0-8 = R[0] bits 0-8

// Which R[0] bit each feature flag of the frame lets through.
struct FeatureBit {
  uint32_t flag;
  uint32_t event;
};
// A frame flag bit lets its event through only while the speed gate also passes; for example,
// flags 0x10 with the gate met lets R[0] bit 0x4 through.
constexpr FeatureBit kFeatures[] = {
    {0x1, 0x2},        // drowsiness: eyes closed
    {0x10, 0x4},       // distraction
    {0x20, 0x100},     // head down
    {0x100, 0x8},      // yawn
    {0x1000, 0x10},    // phone
    {0x2000, 0x20},    // smoking
    {0x40000, 0x40},   // seat belt
};

constexpr int32_t kHeadDownPitch = -40;
constexpr int32_t kDistractedYaw = 40;
constexpr int32_t kLowScore = 500;
constexpr int32_t kGoodScore = 900;
constexpr uint32_t kCaptured = 0x10000;

void PutWord(std::array<uint8_t, DriverAnalysis::kSetupBytes>& setup, int index, int32_t value) {
  bytecodec::PutLe32(setup.data() + 4 * index, static_cast<uint32_t>(value));
}

bool Has(uint16_t state, int bit) { return (state >> bit) & 1u; }
}  // namespace

DriverAnalysis::DriverAnalysis(const Clock& clock) : mClock(clock) {}

// Only a single bit from 0 to 8 matches an entry; a combined or higher bit matches none and is
// ignored.
void DriverAnalysis::SetActiveSpeed(uint32_t eventBit, int speed) {
  for (size_t bit = 0; bit < mActiveSpeed.size(); ++bit) {
    if (eventBit == (1u << bit)) mActiveSpeed[bit] = speed;
  }
}

bool DriverAnalysis::Active(uint32_t eventBit) const {
  if (mTestMode) return true;
  for (size_t bit = 0; bit < mActiveSpeed.size(); ++bit) {
    // A bit outside 0-8 finds no entry and passes below; with all active speeds at 0, every
    // feature passes.
    if (eventBit == (1u << bit)) return static_cast<int>(mSpeed) >= mActiveSpeed[bit];
  }
  return true;
}

// With the condition on first at 1000 ms, `since` becomes 1000 and 0 is returned; a frame at 1040
// ms returns 40. Any frame with it off resets the start.
int32_t DriverAnalysis::Duration(bool on, std::optional<Clock::SteadyTime>* since) {
  if (!on) {
    since->reset();
    return 0;
  }
  const Clock::SteadyTime now = mClock.SteadyNow();
  if (!since->has_value()) *since = now;
  return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - **since).count());
}

void DriverAnalysis::Analyse(const uint8_t* luma, uint32_t flags) {
  mMark = FrameMark::Decode(luma, kWidth, kHeight);
  mResult.fill(0);
  const uint16_t state = mMark ? mMark->state : 0;
  // Without a valid mark the state is 0, so there is no face and R[0] holds only the no-face bit.
  mFace = mMark.has_value() && !Has(state, FrameMark::kAbsent);
  mShown = mMark ? (state & kStateEvents) : kNoFace;

  uint32_t allowed = kNoFace | kLensCovered;
  for (const FeatureBit& feature : kFeatures) {
    if ((flags & feature.flag) && Active(feature.event)) allowed |= feature.event;
  }
  uint32_t events = mShown & allowed;
  if (mFace) events |= kPoseValid;
  mResult[0] = static_cast<int32_t>(events);

  // The pose words use the same gate bits as R[0] but not the frame flags, so they follow the mark
  // even when the feature is not flagged.
  const bool distracted = mFace && Has(state, FrameMark::kDistracted) && Active(0x4);
  const bool headDown = mFace && Has(state, FrameMark::kHeadDown) && Active(0x100);
  mResult[36] = headDown ? kHeadDownPitch : 0;
  mResult[37] = distracted ? kDistractedYaw : 0;
  mResult[38] = Duration(!mFace || Has(state, FrameMark::kLensCovered), &mNoFaceSince);
  mResult[40] = Duration(distracted, &mDistractedSince);
  mResult[41] = Duration(headDown, &mHeadDownSince);
  // A frame without a mark has state 0 and so reports the good score.
  mResult[46] = Has(state, FrameMark::kLowScore) ? kLowScore : kGoodScore;
  if (mFace) mResult[47] = (state >> FrameMark::kFaceAttr0) & 0x3;

  int32_t index = -1;
  // Mark ids are 1-based: id 3 gives index 2, reported when at least three faces are registered or
  // id 3 was captured earlier, else -1.
  if (mFace && mMark->id >= 1) {
    const int candidate = mMark->id - 1;
    if (candidate < mRegistered || mCaptured.count(mMark->id) > 0) index = candidate;
  }
  mResult[1] = index;
}

std::array<uint8_t, DriverAnalysis::kSetupBytes> DriverAnalysis::SetupResult() const {
  std::array<uint8_t, kSetupBytes> setup{};
  if (mFace) {
    // Words are little-endian at byte 4 × index.
    PutWord(setup, 0, 1);
    PutWord(setup, 1, mResult[36]);
    PutWord(setup, 2, mResult[37]);
  }
  return setup;
}

std::array<uint8_t, DriverAnalysis::kFeatureBytes> DriverAnalysis::Features(uint8_t id, int which) {
  std::array<uint8_t, kFeatureBytes> block;
  // Byte i is id × 31 + i for block 1 and id × 17 + 2i for block 2, kept to 8 bits: for id 2,
  // block 1 starts 62, 63 and block 2 starts 34, 36.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(id * (which == 1 ? 31 : 17) + i * which);
  return block;
}

std::array<uint8_t, DriverAnalysis::kSetupBytes> DriverAnalysis::CaptureResult() {
  std::array<uint8_t, kSetupBytes> setup{};
  const uint8_t id = mMark ? mMark->id : 0;
  // The two blocks sit at bytes 16 and 2064 and end at 4112, inside the 4144-byte result. Id 0,
  // also used without a mark, still fills blocks but is not remembered.
  PutWord(setup, 0, static_cast<int32_t>(kCaptured));
  const auto first = Features(id, 1);
  const auto second = Features(id, 2);
  std::copy(first.begin(), first.end(), setup.begin() + 16);
  std::copy(second.begin(), second.end(), setup.begin() + 16 + kFeatureBytes);
  if (id >= 1) mCaptured.insert(id);
  return setup;
}

std::array<int32_t, DriverAnalysis::kFacePartsWords> DriverAnalysis::FaceParts() {
  std::array<int32_t, kFacePartsWords> parts;
  // Words run 1000, 1001, … up to 1165.
  for (int i = 0; i < kFacePartsWords; ++i) parts[i] = 1000 + i;
  return parts;
}
