// DriverAnalysis: what the simulated algorithm "sees" in a frame. It reads
// the frame mark and maps the simulated driver's state to the words of the
// algorithm's monitoring result, the set-up result and the face-capture
// result. Durations (no face or lens covered, distraction, head down) run
// on the given clock from the first frame that shows the condition.
#ifndef SIM_ALGORITHM_DRIVER_ANALYSIS_H_
#define SIM_ALGORITHM_DRIVER_ANALYSIS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include "main/kora/base/clock.h"
#include "sim/common/frame_mark.h"

class DriverAnalysis {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;
  static constexpr int kResultWords = 68;
  static constexpr int kFacePartsWords = 166;
  static constexpr int kSetupWords = 1036;
  static constexpr size_t kSetupBytes = kSetupWords * 4;
  static constexpr size_t kFeatureBytes = 2048;

  // Frame flag words of the modes.
  static constexpr uint32_t kCameraSetup = 0x1000000;
  static constexpr uint32_t kFaceCapture = 0x2000000;

  explicit DriverAnalysis(const Clock& clock);

  // Analyses one 1280 x 720 luma frame with its flag word: the result words
  // hold what the mark shows of the flagged features afterwards.
  void Analyse(const uint8_t* luma, uint32_t flags);

  // The mark of the last frame, if it had a valid one.
  const std::optional<FrameMarkData>& Mark() const { return mMark; }
  bool FaceInView() const { return mFace; }
  // All R[0] event bits the mark showed, whatever the flags.
  uint32_t ShownEvents() const { return mShown; }

  const std::array<int32_t, kResultWords>& Result() const { return mResult; }
  // The set-up result for the last frame: S[0] = 1, S[1] pitch, S[2] yaw
  // with a face in view, else all 0.
  std::array<uint8_t, kSetupBytes> SetupResult() const;
  // A face capture of the last frame's driver (S[0] bit 16 and the feature
  // blocks of its id); remembers the driver as known.
  std::array<uint8_t, kSetupBytes> CaptureResult();
  static std::array<int32_t, kFacePartsWords> FaceParts();
  // The feature block `which` (1 or 2) of a driver id.
  static std::array<uint8_t, kFeatureBytes> Features(uint8_t id, int which);

  // Registered faces 0..count-1 are known (from the face-ID dump).
  void SetRegisteredFaces(int count) { mRegistered = count; }

  // A real algorithm's speed gate: a feature (its R[0] bit) is reported
  // only while the vehicle word's speed (its low 16 bits) reaches the
  // feature's active speed, or in test mode. Absence and the covered lens
  // are never gated. Active speeds start at 0 (no gate).
  void SetVehicleWord(uint32_t word) { mSpeed = word & 0xFFFF; }
  void SetActiveSpeed(uint32_t eventBit, int speed);
  void SetTestMode(bool on) { mTestMode = on; }

 private:
  // The feature with this R[0] bit passes the speed gate.
  bool Active(uint32_t eventBit) const;
  // Milliseconds since `*since` (set now when it was unset), or 0 and unset
  // when the condition is off.
  int32_t Duration(bool on, std::optional<Clock::SteadyTime>* since);

  const Clock& mClock;
  std::optional<FrameMarkData> mMark;
  bool mFace = false;
  uint32_t mShown = 0;
  std::array<int32_t, kResultWords> mResult{};
  int mRegistered = 0;
  unsigned mSpeed = 0;
  bool mTestMode = false;
  // Active speed by R[0] feature bit (bits 0-8).
  std::array<int, 9> mActiveSpeed{};
  std::set<uint8_t> mCaptured;
  std::optional<Clock::SteadyTime> mNoFaceSince;
  std::optional<Clock::SteadyTime> mDistractedSince;
  std::optional<Clock::SteadyTime> mHeadDownSince;
};

#endif  // SIM_ALGORITHM_DRIVER_ANALYSIS_H_
