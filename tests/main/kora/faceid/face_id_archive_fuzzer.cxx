// The archive reader of the older face-ID store over any bytes: a complete
// or refused archive, never a read past the data; at most 200 records kept,
// each converted into a terminated store record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main/kora/faceid/face_id.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<FaceID> records;
  uint32_t total = 0;
  std::string error;
  const bool complete = FaceIdArchive::Read(data, size, 200, &records, &total, &error);
  if (records.size() > 200 || (complete && records.size() != std::min<uint32_t>(total, 200))) std::abort();
  if (!complete && error.empty()) std::abort();
  for (const FaceID& record : records) {
    _DataFaceID face;
    FaceIdArchive::ToDataFaceID(record, 0, 15, &face);
    if (strnlen(face.name, sizeof(face.name)) > 15) std::abort();
  }
  return 0;
}
