/*
 * Turns one raw algorithm result into a DsmNotify: event bits, PSR bits, face record, pose and
 * face-ID state. The builder holds episode state across calls (eye-closure and yawn counters and
 * times, once-per-episode log flags, the face-ID state), so results must be passed in order from
 * one stream. Times come from the injected clock in whole steady seconds. When settings.gating is
 * set, the event and PSR words go through the EventGate member before they are stored.
 */
#include "main/kora/algorithm/dsm_notify_builder.h"

#include <cstdint>
#include <cstring>

#include "main/kora/base/device_debug.h"

namespace {
// Within this many seconds after a closure ended, a new closure is level 2.
constexpr long long kEyeReclosureSeconds = 29;
// A closure-free stretch longer than this ends the eyes-closed episode.
constexpr long long kEyeEpisodeSeconds = 30;
// Within this many seconds after a yawn, the next one is level 2.
constexpr long long kYawnRepeatSeconds = 59;
// A result with no face for longer than this (ms) is the long absence.
constexpr int kNoFaceLongMs = 5000;
// The lens counts as covered after this long (ms).
constexpr int kCoveredMs = 3000;

// The face-parts words that make up words 13..58 of the face record.
constexpr int kFacePoints[46] = {68,  70,  74,  76,  78,  82,  69,  71,  75,  77,  79,  83,  84,  86,  90,  92,
                                 94,  98,  85,  87,  91,  93,  95,  99,  44,  50,  45,  51,  56,  62,  57,  63,
                                 106, 108, 110, 107, 109, 111, 128, 154, 140, 160, 129, 155, 141, 161};
// Result words that make up words 0..12 of the face record.
constexpr int kFaceResultWords[13] = {0, 46, 47, 48, 49, 50, 36, 37, 34, 51, 52, 53, 54};
}  // namespace

DsmNotifyBuilder::DsmNotifyBuilder(const Clock& clock) : mClock(clock), mGate(clock) {}

// Logs once per unbroken stretch of `on`; an off result re-arms the message.
void DsmNotifyBuilder::Announce(bool on, bool* announced, const char* text) {
  if (!on) {
    *announced = false;
    return;
  }
  if (*announced) return;
  *announced = true;
  DeviceDebug::Print(DeviceDebug::Yellow, "%s%s\n", text, "");
}

// Words 0..12 are picked from the result and words 13..58 from the face parts; with no face parts
// those words stay 0.
face_info_t DsmNotifyBuilder::FaceInfo(const int32_t* result, const int32_t* faceParts) {
  face_info_t face;
  std::memset(&face, 0, sizeof(face));
  for (int i = 0; i < 13; ++i) face.word[i] = result[kFaceResultWords[i]];
  if (faceParts != nullptr) {
    for (int i = 0; i < 46; ++i) face.word[13 + i] = faceParts[kFacePoints[i]];
  }
  return face;
}

// The first closed result gives level 1, the second gives no bit, and later ones give level 2
// within 29 s of mEyeTime. For example, a closure that ends at t=100 followed by a new closure at
// t=120 gives level 2 and moves mEyeTime to 120. Open results more than 30 s after mEyeTime reset
// the count, so a closure at t=140 starts again at level 1.
uint32_t DsmNotifyBuilder::EyesClosed(bool closed, long long now) {
  if (!closed) {
    if (mEyeActive) {
      mEyeActive = false;
      mEyeTime = now;  // the end of the closure
    } else if (now - mEyeTime > kEyeEpisodeSeconds) {
      mEyeCount = 0;
      mEyeTime = 0;
      mEyeAnnounced = false;
    }
    return 0;
  }
  mEyeActive = true;
  if (!mEyeAnnounced) {
    mEyeAnnounced = true;
    DeviceDebug::Print(DeviceDebug::Yellow, "Eye closed%s\n", "");
  }
  if (mEyeCount < 2) {
    ++mEyeCount;
    // The second result of a first closure carries no bit.
    return mEyeCount == 2 ? 0 : DsmEventBit::kEyesClosed1;
  }
  if (now - mEyeTime <= kEyeReclosureSeconds) {
    mEyeTime = now;
    return DsmEventBit::kEyesClosed2;
  }
  return DsmEventBit::kEyesClosed1;
}

// After the first two results of a yawn, a yawn within 59 s of the last one's end resets the count
// and gives level 2 once per yawn; everything else gives level 1. The count is not reset when a
// yawn ends.
uint32_t DsmNotifyBuilder::Yawn(bool open, long long now) {
  if (!open) {
    if (mYawnActive) {
      mYawnActive = false;
      mYawnTime = now;
      mYawnLevel2Given = false;
      mYawnAnnounced = false;
    }
    return 0;
  }
  mYawnActive = true;
  if (!mYawnAnnounced) {
    mYawnAnnounced = true;
    DeviceDebug::Print(DeviceDebug::Yellow, "Mount Open(Yawn)%s\n", "");
  }
  if (mYawnCount < 2) {
    ++mYawnCount;
    return mYawnCount == 2 ? 0 : DsmEventBit::kYawn1;
  }
  if (now - mYawnTime <= kYawnRepeatSeconds) {
    mYawnCount = 0;
    if (!mYawnLevel2Given) {
      mYawnLevel2Given = true;
      return DsmEventBit::kYawn2;
    }
    return DsmEventBit::kYawn1;
  }
  return DsmEventBit::kYawn1;
}

// A negative index has to persist for more than kUnknownFaceResults results in a row before the
// state becomes unknown; until then the previous state holds. No face, a low score or a known
// index resets that run.
void DsmNotifyBuilder::Identify(const int32_t* result, DsmNotify* notify) {
  const uint32_t flags = static_cast<uint32_t>(result[0]);
  int state = mFaceIdState;
  if (flags & DsmResultBit::kNoFace) {
    state = DSM_FACEID_NO_FACE;
    mUnknownFaces = 0;
  } else if (result[46] < kTrustedScore) {
    state = DSM_FACEID_LOW_SCORE;
    mUnknownFaces = 0;
  } else if (result[1] >= 0) {
    state = DSM_FACEID_KNOWN;
    mUnknownFaces = 0;
  } else if (mUnknownFaces > kUnknownFaceResults) {
    state = DSM_FACEID_UNKNOWN;
  } else {
    ++mUnknownFaces;
  }
  // Identifiers count from 1 (saturating: the index comes from outside).
  const int identifier = state != DSM_FACEID_KNOWN ? -1 : result[1] < INT32_MAX ? result[1] + 1 : INT32_MAX;
  // An event is raised only on a state change, or when a known face's identifier changes.
  if (state != mFaceIdState || (state == DSM_FACEID_KNOWN && identifier != mLastIdentifier)) {
    notify->faceIdEvent = {4, 0, 0, identifier};
    mLastIdentifier = identifier;
  }
  mFaceIdState = state;
}

DsmNotify DsmNotifyBuilder::Build(const int32_t* result, const int32_t* faceParts, int mode,
                                  const Settings& settings) {
  DsmNotify notify;
  std::memset(&notify, 0, sizeof(notify));
  std::memcpy(notify.result, result, sizeof(notify.result));
  const long long now = mClock.SteadySeconds();
  const uint32_t flags = static_cast<uint32_t>(result[0]);

  // The lens counts as covered only when its flag is set and result[38] is above 3000 ms.
  notify.covered = (flags & DsmResultBit::kLensCovered) && result[38] > kCoveredMs;

  uint32_t event;
  if (flags & DsmResultBit::kNoFace) {
    event = result[38] > kNoFaceLongMs ? DsmEventBit::kNoFaceLong : DsmEventBit::kNoFace;
    notify.faceDetect.faceInView = 0;
  } else {
    notify.faceDetect.faceInView = 1;
    const int32_t attributes = result[47];
    if (attributes == 0) {
      event = DsmEventBit::kFace;
    } else {
      event = ((attributes & 0x1) ? DsmEventBit::kFaceAttr0 : 0) | ((attributes & 0x2) ? DsmEventBit::kFaceAttr1 : 0);
    }
  }

  event |= EyesClosed(flags & DsmResultBit::kEyesClosed, now);

  const bool distracted = flags & DsmResultBit::kDistraction;
  Announce(distracted, &mDistractionAnnounced, "Distraction");
  if (distracted) {
    event |= settings.distractionLevel2Limit < result[40] ? DsmEventBit::kDistraction2 : DsmEventBit::kDistraction1;
  }

  const bool headDown = flags & DsmResultBit::kHeadDown;
  Announce(headDown, &mHeadDownAnnounced, "Head Down");
  if (headDown) {
    event |= settings.headDownLevel2Limit < result[41] ? DsmEventBit::kHeadDown2 : DsmEventBit::kHeadDown1;
  }

  event |= Yawn(flags & DsmResultBit::kYawn, now);

  notify.face = FaceInfo(result, faceParts);

  uint32_t psr = 0;
  // Untrusted results leave psr at 0; a trusted result with no PSR flag gets kNothing.
  const bool trusted = result[46] > kTrustedScore;
  Announce(trusted && (flags & DsmResultBit::kPhone), &mPhoneAnnounced, "phone");
  Announce(trusted && (flags & DsmResultBit::kSmoking), &mSmokeAnnounced, "smoke");
  Announce(trusted && (flags & DsmResultBit::kNoSeatbelt), &mSeatbeltAnnounced, "Seatbelt");
  if (trusted) {
    if (flags & DsmResultBit::kPhone) psr = DsmPsrBit::kPhone;
    if (flags & DsmResultBit::kSmoking) psr |= DsmPsrBit::kSmoking;
    if (flags & DsmResultBit::kNoSeatbelt) psr |= DsmPsrBit::kNoSeatbelt;
    if (psr == 0) psr = DsmPsrBit::kNothing;
  }

  // In other modes face identification does not run and faceIdState carries the last state.
  if (mode == DSM_OPERATION_DETECT || mode == DSM_OPERATION_FACE_COMPARE) Identify(result, &notify);
  notify.faceIdState = mFaceIdState;

  // Under gating, untrusted results lose their eye, distraction and yawn bits before being stored.
  // Only trusted events go through the gate, while PSR always does.
  if (settings.gating) {
    if (!trusted) {
      event &= ~(DsmEventBit::kEyesClosed | DsmEventBit::kDistraction | DsmEventBit::kYawn);
    } else {
      mGate.EventTimeTable(EventGate::kEventWord, event);
    }
    mGate.EventTimeTable(EventGate::kPsrWord, psr);
  }

  notify.event = event;
  // A pose without its valid bit falls back to the standard pose; the raw fields always carry the
  // result's values.
  notify.yaw = (flags & DsmResultBit::kYawValid) ? result[37] : settings.standardYaw;
  notify.pitch = (flags & DsmResultBit::kPitchValid) ? result[36] : settings.standardPitch;
  notify.rawYaw = result[37];
  notify.rawPitch = result[36];
  notify.psr.word[0] = psr;
  return notify;
}
