// One registered driver's face ID as the face-ID store, the algorithm and
// the shared state board hold it: 4228 bytes, copied whole.
#ifndef MAIN_KORA_DATA_FACE_ID_H_
#define MAIN_KORA_DATA_FACE_ID_H_

#include <cstddef>
#include <cstdint>

struct _DataFaceID {
  static constexpr size_t kNameSize = 128;
  static constexpr size_t kFeatureSize = 2048;

  uint16_t type;    // 1 or 2 (from a capture); 3 marks a fresh capture result
  uint16_t index;   // number of entries in the list when it was added
  char name[kNameSize];  // NUL-terminated; only the first 16 bytes are stored
  uint8_t feature1[kFeatureSize];
  uint8_t feature2[kFeatureSize];
};
static_assert(sizeof(_DataFaceID) == 4228, "_DataFaceID is 4228 bytes");
static_assert(offsetof(_DataFaceID, type) == 0, "_DataFaceID layout");
static_assert(offsetof(_DataFaceID, index) == 2, "_DataFaceID layout");
static_assert(offsetof(_DataFaceID, name) == 4, "_DataFaceID layout");
static_assert(offsetof(_DataFaceID, feature1) == 132, "_DataFaceID layout");
static_assert(offsetof(_DataFaceID, feature2) == 2180, "_DataFaceID layout");

#endif  // MAIN_KORA_DATA_FACE_ID_H_
