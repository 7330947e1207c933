// Result records of the driver-monitoring algorithm and the modes of the
// service thread, as they are stored in the shared state board. Their sizes
// are part of the board's fixed layout and are asserted here.
#ifndef MAIN_KORA_DSM_TYPES_H_
#define MAIN_KORA_DSM_TYPES_H_

#include <cstddef>
#include <cstdint>

#include "main/kora/faceid/data_face_id.h"

// Phone, smoking and seat-belt result: four words, the first carries the
// flags (bit 1 phone, bit 2 smoking, bit 3 seat belt not worn).
struct TagPSRResult {
  uint32_t word[4];
};
static_assert(sizeof(TagPSRResult) == 16, "TagPSRResult is 4 words");

// The face record of one algorithm result: 59 words (flags, confidence,
// class, pitch, yaw, roll, ..., face box, face points).
struct face_info_t {
  int32_t word[59];
};
static_assert(sizeof(face_info_t) == 236, "face_info_t is 59 words");

// Face in view and driver absence, one byte each.
struct TagFaceDetectResult {
  uint8_t faceInView;
  uint8_t absence;
};
static_assert(sizeof(TagFaceDetectResult) == 2, "TagFaceDetectResult is two bytes");

// The camera set-up (gaze calibration) result: the set-up code (bit 3 set:
// the algorithm confirmed the set-up), the face and mouth flags and the head
// pose the set-up measured. The gaze calibration stores it (yaw, pitch,
// mouth ratio, initial yaw, initial pitch).
struct TagCamSetupResult {
  int32_t code;
  uint8_t faceDetected;
  uint8_t mouthDetected;
  int32_t yaw;
  int32_t pitch;
  int32_t mouthRatio;
  int32_t initYaw;
  int32_t initPitch;
};
static_assert(sizeof(TagCamSetupResult) == 28, "TagCamSetupResult is 28 bytes");
static_assert(offsetof(TagCamSetupResult, faceDetected) == 4, "TagCamSetupResult layout");
static_assert(offsetof(TagCamSetupResult, mouthDetected) == 5, "TagCamSetupResult layout");
static_assert(offsetof(TagCamSetupResult, yaw) == 8, "TagCamSetupResult layout");
static_assert(offsetof(TagCamSetupResult, pitch) == 12, "TagCamSetupResult layout");
static_assert(offsetof(TagCamSetupResult, mouthRatio) == 16, "TagCamSetupResult layout");
static_assert(offsetof(TagCamSetupResult, initYaw) == 20, "TagCamSetupResult layout");
static_assert(offsetof(TagCamSetupResult, initPitch) == 24, "TagCamSetupResult layout");

// Operation mode of the driver monitoring.
enum DSM_OPERATION_MODE : int32_t {
  DSM_OPERATION_NONE = 0,
  DSM_OPERATION_DETECT = 1,
  DSM_OPERATION_CALIBRATION = 2,
  DSM_OPERATION_CAMERA_SETUP = 3,
  DSM_OPERATION_FACEID_CAPTURE = 4,
  DSM_OPERATION_FACE_COMPARE = 5,
};
static_assert(sizeof(DSM_OPERATION_MODE) == 4, "DSM_OPERATION_MODE is one word");

// State of the service thread (and of the factory and replay start-ups).
enum SERVICE_STATE : int32_t {
  SERVICE_STATE_FACTORY_TEST = 1,
  SERVICE_STATE_DIAGNOSIS = 2,
  SERVICE_STATE_NORMAL = 4,
  SERVICE_STATE_SD_UPDATE = 6,
  SERVICE_STATE_REBOOT = 7,
  SERVICE_STATE_REPLAY = 8,
};
static_assert(sizeof(SERVICE_STATE) == 4, "SERVICE_STATE is one word");

// --- Algorithm results ------------------------------------------------------

// Bits of the algorithm's monitoring result word R[0].
namespace DsmResultBit {
constexpr uint32_t kNoFace = 0x1;
constexpr uint32_t kEyesClosed = 0x2;
constexpr uint32_t kDistraction = 0x4;
constexpr uint32_t kYawn = 0x8;
constexpr uint32_t kPhone = 0x10;
constexpr uint32_t kSmoking = 0x20;
constexpr uint32_t kNoSeatbelt = 0x40;
constexpr uint32_t kLensCovered = 0x80;
constexpr uint32_t kHeadDown = 0x100;
constexpr uint32_t kPitchValid = 0x1000000;  // R[36] holds the head pitch
constexpr uint32_t kYawValid = 0x2000000;    // R[37] holds the head yaw
}  // namespace DsmResultBit

// Bits of the event word (Pfid) derived from a monitoring result.
namespace DsmEventBit {
constexpr uint32_t kNoFaceLong = 0x1;  // no face for more than 5000 ms
constexpr uint32_t kNoFace = 0x2;      // no face for 5000 ms or less
constexpr uint32_t kDistraction1 = 0x4;
constexpr uint32_t kDistraction2 = 0x8;
constexpr uint32_t kEyesClosed1 = 0x20;
constexpr uint32_t kEyesClosed2 = 0x40;
constexpr uint32_t kYawn1 = 0x200;
constexpr uint32_t kYawn2 = 0x400;
constexpr uint32_t kFace = 0x10000;       // face in view, no attribute bit
constexpr uint32_t kFaceAttr1 = 0x20000;  // face in view with attribute bit 1
constexpr uint32_t kFaceAttr0 = 0x40000;  // face in view with attribute bit 0
constexpr uint32_t kHeadDown1 = 0x100000;
constexpr uint32_t kHeadDown2 = 0x200000;

constexpr uint32_t kEyesClosed = kEyesClosed1 | kEyesClosed2;
constexpr uint32_t kDistraction = kDistraction1 | kDistraction2;
constexpr uint32_t kYawn = kYawn1 | kYawn2;
constexpr uint32_t kHeadDown = kHeadDown1 | kHeadDown2;
}  // namespace DsmEventBit

// The first word of TagPSRResult.
namespace DsmPsrBit {
constexpr uint32_t kNothing = 0x1;
constexpr uint32_t kPhone = 0x2;
constexpr uint32_t kSmoking = 0x4;
constexpr uint32_t kNoSeatbelt = 0x8;
}  // namespace DsmPsrBit

// Feature bits: the per-frame flag word, the feature masks of the
// algorithm's initialisation and the snapshot masks.
namespace DsmFeatureBit {
constexpr uint32_t kDrowsiness = 0x1;
constexpr uint32_t kDistraction = 0x10;
constexpr uint32_t kHeadDown = 0x20;
constexpr uint32_t kYawn = 0x100;
constexpr uint32_t kPhone = 0x1000;
constexpr uint32_t kSmoking = 0x2000;
constexpr uint32_t kSeatbelt = 0x40000;
constexpr uint32_t kDetectBase = 0x180000;    // always in the flag word of a detect frame
constexpr uint32_t kCameraSetup = 0x1000000;  // flag word in camera set-up mode
constexpr uint32_t kFaceCapture = 0x2000000;  // flag word in face-ID capture mode
constexpr uint32_t kOtherEvent = 0x8000000;   // snapshot of the other kinds
}  // namespace DsmFeatureBit

// Bit of the set-up result's flag word S[0]: a face capture is delivered.
constexpr uint32_t kDsmSetupFaceCaptured = 0x10000;

// A result for the service thread: kind 2 camera set-up (code), 3 face
// captured, 4 face identification (index: the identifier).
struct DsmServiceResult {
  int32_t kind;
  int32_t reserved1;
  int32_t code;
  int32_t index;
};
static_assert(sizeof(DsmServiceResult) == 16, "DsmServiceResult is 4 words");

// Face-identification state of a monitoring result.
enum DsmFaceIdState : int32_t {
  DSM_FACEID_KNOWN = 1,
  DSM_FACEID_UNKNOWN = 2,
  DSM_FACEID_NO_FACE = 4,
  DSM_FACEID_LOW_SCORE = 8,
};

// One monitoring result as the front-end delivers it (callback type 2).
struct DsmNotify {
  static constexpr int kResultWords = 68;

  int32_t result[kResultWords];     // the algorithm's result R[0..67]
  uint8_t covered;                  // lens covered
  TagFaceDetectResult faceDetect;   // face in view, 0
  uint32_t event;                   // event word (Pfid)
  int32_t yaw;                      // R[37], or the standard yaw without one
  int32_t pitch;                    // R[36], or the standard pitch without one
  int32_t rawYaw;                   // R[37] as received
  int32_t rawPitch;                 // R[36] as received
  face_info_t face;
  TagPSRResult psr;
  DsmServiceResult faceIdEvent;     // {4, 0, 0, identifier} or zeros
  int32_t faceIdState;              // DsmFaceIdState
};
static_assert(offsetof(DsmNotify, covered) == 272, "DsmNotify layout");
static_assert(offsetof(DsmNotify, faceDetect) == 273, "DsmNotify layout");
static_assert(offsetof(DsmNotify, event) == 276, "DsmNotify layout");
static_assert(offsetof(DsmNotify, yaw) == 280, "DsmNotify layout");
static_assert(offsetof(DsmNotify, rawPitch) == 292, "DsmNotify layout");
static_assert(offsetof(DsmNotify, face) == 296, "DsmNotify layout");
static_assert(offsetof(DsmNotify, psr) == 532, "DsmNotify layout");
static_assert(offsetof(DsmNotify, faceIdEvent) == 548, "DsmNotify layout");
static_assert(offsetof(DsmNotify, faceIdState) == 564, "DsmNotify layout");
static_assert(sizeof(DsmNotify) == 568, "DsmNotify layout");

// A set-up or face-capture result as the front-end delivers it (callback
// type 1).
struct DsmSetupNotify {
  uint32_t flags;                   // the algorithm's S[0]
  int32_t mode;                     // DSM_OPERATION_MODE when it arrived
  face_info_t face;
  _DataFaceID faceId;               // a captured face (mode 4, flag 0x10000)
  int32_t faceIdResult;             // 1: a face was captured
  TagCamSetupResult camSetup;
  uint32_t event;
  TagPSRResult psr;
  DsmServiceResult service;
};
static_assert(offsetof(DsmSetupNotify, mode) == 4, "DsmSetupNotify layout");
static_assert(offsetof(DsmSetupNotify, face) == 8, "DsmSetupNotify layout");
static_assert(offsetof(DsmSetupNotify, faceId) == 244, "DsmSetupNotify layout");
static_assert(offsetof(DsmSetupNotify, faceIdResult) == 4472, "DsmSetupNotify layout");
static_assert(offsetof(DsmSetupNotify, camSetup) == 4476, "DsmSetupNotify layout");
static_assert(offsetof(DsmSetupNotify, event) == 4504, "DsmSetupNotify layout");
static_assert(offsetof(DsmSetupNotify, psr) == 4508, "DsmSetupNotify layout");
static_assert(offsetof(DsmSetupNotify, service) == 4524, "DsmSetupNotify layout");
static_assert(sizeof(DsmSetupNotify) == 4540, "DsmSetupNotify layout");

#endif  // MAIN_KORA_DSM_TYPES_H_
