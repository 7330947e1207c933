#include "main/kora/faceid_manager.h"

int FaceIDManager::FaceID2Dump(uint8_t* /*buffer*/, bool /*wide*/) {
  // The store holds no driver yet: an empty dump, nothing written.
  return 0;
}
