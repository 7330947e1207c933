// DsmNotifyBuilder: turns one raw monitoring result of the algorithm into
// the record the rest of the system uses (DsmNotify): the event word with
// its episode rules (eyes closed, yawn), levels by duration (distraction,
// head down), the phone/smoking/seat-belt word, the face record, the
// face-identification state and event, and, with event gating on, the
// EventGate. It keeps the episode state across results.
//
// Episode times are steady-clock seconds of the given clock; 0 means
// "never".
#ifndef MAIN_KORA_DSM_NOTIFY_BUILDER_H_
#define MAIN_KORA_DSM_NOTIFY_BUILDER_H_

#include <cstdint>

#include "main/kora/base/clock.h"
#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/algorithm/event_gate.h"

class DsmNotifyBuilder {
 public:
  static constexpr int kResultWords = DsmNotify::kResultWords;
  static constexpr int kFacePartsWords = 166;
  // Results with a face score up to this are not trusted.
  static constexpr int kTrustedScore = 600;
  // Unknown-face results counted before a face is reported unknown.
  static constexpr int kUnknownFaceResults = 45;

  // What the front-end was configured with.
  struct Settings {
    bool gating = false;
    int standardYaw = 0;
    int standardPitch = 0;
    int distractionLevel2Limit = 8000;  // ms
    int headDownLevel2Limit = 8000;     // ms
  };

  explicit DsmNotifyBuilder(const Clock& clock);

  // `result`: the 68 result words; `faceParts`: the 166 face-parts words
  // or null; `mode`: the operation mode (identification runs in modes 1
  // and 5).
  DsmNotify Build(const int32_t* result, const int32_t* faceParts, int mode, const Settings& settings);

  // The face record of a result (words of R and of the face-parts record).
  static face_info_t FaceInfo(const int32_t* result, const int32_t* faceParts);

 private:
  uint32_t EyesClosed(bool closed, long long now);
  uint32_t Yawn(bool open, long long now);
  void Identify(const int32_t* result, DsmNotify* notify);
  // Logs `text` once per episode of `on`.
  static void Announce(bool on, bool* announced, const char* text);

  const Clock& mClock;
  EventGate mGate;

  bool mEyeActive = false;
  bool mEyeAnnounced = false;
  int mEyeCount = 0;
  long long mEyeTime = 0;

  bool mYawnActive = false;
  bool mYawnAnnounced = false;
  int mYawnCount = 0;
  long long mYawnTime = 0;
  bool mYawnLevel2Given = false;

  bool mDistractionAnnounced = false;
  bool mHeadDownAnnounced = false;
  bool mPhoneAnnounced = false;
  bool mSmokeAnnounced = false;
  bool mSeatbeltAnnounced = false;

  int mUnknownFaces = 0;
  int mLastIdentifier = 0;
  int mFaceIdState = DSM_FACEID_NO_FACE;
};

#endif  // MAIN_KORA_DSM_NOTIFY_BUILDER_H_
