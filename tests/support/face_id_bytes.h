// Face-ID store bytes written byte by byte from the documented layout, for
// checking the store's own writer and feeding its readers: dumps (count
// twice, 4116-byte entries), the NAND copy (plus the 8-bit sum of all bytes
// before it), single-driver files (4120 bytes) and the algorithm's wide form
// (4228-byte entries). Drivers are described by name bytes and a feature
// seed; MakeDriver gives the same driver as a _DataFaceID.
#ifndef TESTS_SUPPORT_FACE_ID_BYTES_H_
#define TESTS_SUPPORT_FACE_ID_BYTES_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/faceid/data_face_id.h"

struct DriverBytes {
  uint16_t type = 1;
  uint16_t index = 0;
  std::string name;  // the stored name bytes (at most 16 are written)
  uint8_t seed = 0;  // features: feature1[i] = seed + i, feature2[i] = seed ^ (i * 3)
  // When not empty: feature 1 (zero-padded to 2048 bytes) and feature 2
  // zero, as a driver converted from an archive has them.
  std::vector<uint8_t> converted;
};

namespace FaceIdBytes {

uint8_t Feature1(uint8_t seed, size_t i);
uint8_t Feature2(uint8_t seed, size_t i);

// `count` drivers "driver 0" .. with indexes 0.. and seeds 1...
std::vector<DriverBytes> Drivers(int count);

// The dump; `headerCount` replaces the count in both header words when >= 0.
std::string Dump(const std::vector<DriverBytes>& drivers, int headerCount = -1);
// The dump with its checksum byte (a NAND copy).
std::string NandCopy(const std::vector<DriverBytes>& drivers, int headerCount = -1);
std::string SingleDriver(const DriverBytes& driver);
std::string WideDump(const std::vector<DriverBytes>& drivers);

// The driver as the store holds it (name NUL-terminated in its field).
_DataFaceID MakeDriver(const DriverBytes& driver);

// Equal bytes, or where they first differ (long buffers are not printed).
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

}  // namespace FaceIdBytes

#endif  // TESTS_SUPPORT_FACE_ID_BYTES_H_
