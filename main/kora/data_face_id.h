// One registered driver's face ID as the face-ID store, the algorithm and
// the shared state board hold it: 4228 bytes, copied whole.
#ifndef MAIN_KORA_DATA_FACE_ID_H_
#define MAIN_KORA_DATA_FACE_ID_H_

#include <cstdint>

struct _DataFaceID {
  uint32_t word[1057];
};
static_assert(sizeof(_DataFaceID) == 4228, "_DataFaceID is 4228 bytes");

#endif  // MAIN_KORA_DATA_FACE_ID_H_
