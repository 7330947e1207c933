// The face-ID file readers over any file: a "faceid.bin" dump or archive
// (ReadFaceIDFromFile(path)) or, built with FACE_ID_SINGLE_DRIVER, a
// single-driver upload (ReadFaceIDFromFile(path, index), the index from the
// first byte). A refused file leaves the store as it was; the store never
// holds more than 200 drivers.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "main/kora/faceid/faceid_manager.h"
#include "tests/support/fuzz_root.h"

namespace {

std::string gRoot;

_DataFaceID Driver(const char* name) {
  _DataFaceID face;
  std::memset(&face, 0, sizeof(face));
  std::strcpy(face.name, name);
  return face;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = FuzzRoot::Make("faceid", {"/tmp"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef FACE_ID_SINGLE_DRIVER
  if (size < 1) return 0;
  const int index = static_cast<int8_t>(data[0]);
  ++data;
  --size;
#endif
  {
    std::ofstream out(gRoot + "/tmp/in.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  FaceIDManager store;
  store.AddFaceID(Driver("first"));
  store.AddFaceID(Driver("second"));
  std::string path = "/tmp/in.bin";
#ifdef FACE_ID_SINGLE_DRIVER
  const bool taken = store.ReadFaceIDFromFile(path, index);
  if (!taken && store.GetFaceIDSize() != 2) std::abort();
  if (taken && (store.GetFaceIDSize() < 2 || store.GetFaceIDSize() > 3)) std::abort();
#else
  const bool taken = store.ReadFaceIDFromFile(path);
  if (!taken && store.GetFaceIDSize() != 2) std::abort();
  if (store.GetFaceIDSize() > FaceIDManager::kMaxFaces) std::abort();
#endif
  _DataFaceID face;
  for (int position = 1; store.GetFaceID(position, face); ++position) {
    if (strnlen(face.name, sizeof(face.name)) == sizeof(face.name)) std::abort();
  }
  return 0;
}
