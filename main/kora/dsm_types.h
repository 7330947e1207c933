// Result records of the driver-monitoring algorithm and the modes of the
// service thread, as they are stored in the shared state board. Their sizes
// are part of the board's fixed layout and are asserted here.
#ifndef MAIN_KORA_DSM_TYPES_H_
#define MAIN_KORA_DSM_TYPES_H_

#include <cstdint>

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

// The camera set-up (gaze calibration) result: a status word followed by
// flag bytes and five words; the board stores it whole.
struct TagCamSetupResult {
  uint32_t word[7];
};
static_assert(sizeof(TagCamSetupResult) == 28, "TagCamSetupResult is 28 bytes");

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

#endif  // MAIN_KORA_DSM_TYPES_H_
