/*
 * Builds face-ID store bytes little-endian, field by field. Dump writes a 4-byte header, then for
 * each driver its type, its index, a 16-byte name and two 2048-byte features: 2+2+16+4096 = 4116
 * bytes per entry. NandCopy appends a sum byte, and WideDump puts 112 zero bytes after the name,
 * giving 4228 bytes per entry. MakeDriver and the byte writers both take features from
 * FeatureByte, so the struct and byte forms of a driver agree.
 */
#include "tests/support/face_id_bytes.h"

#include <algorithm>
#include <cstring>

namespace FaceIdBytes {
namespace {

void Put16(std::string* out, uint16_t value) {
  // Low byte first: 0x0102 is written as 02 01.
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>(value >> 8));
}

void PutName(std::string* out, const std::string& name) {
  // A longer name is cut at 16 bytes and a shorter one is NUL-padded. A 16-byte name therefore has
  // no terminator here, unlike in MakeDriver.
  for (size_t i = 0; i < 16; ++i) out->push_back(i < name.size() ? name[i] : '\0');
}

uint8_t FeatureByte(const DriverBytes& driver, int feature, size_t i) {
  // From a seed: with seed 1 and i 2, feature 1 is 3 and feature 2 is 1 ^ 6 = 7. When converted is
  // set, feature 1 is zero past its end and feature 2 is all zero.
  if (driver.converted.empty()) return feature == 1 ? Feature1(driver.seed, i) : Feature2(driver.seed, i);
  return feature == 1 && i < driver.converted.size() ? driver.converted[i] : 0;
}

void PutFeatures(std::string* out, const DriverBytes& driver) {
  for (int feature : {1, 2}) {
    for (size_t i = 0; i < 2048; ++i) out->push_back(static_cast<char>(FeatureByte(driver, feature, i)));
  }
}

void PutHeader(std::string* out, size_t count, int headerCount) {
  // The count is truncated to 16 bits. A headerCount of 0 on a non-empty list gives a header that
  // disagrees with the entries.
  const uint16_t value = static_cast<uint16_t>(headerCount >= 0 ? headerCount : static_cast<int>(count));
  Put16(out, value);
  Put16(out, value);
}

}  // namespace

// Wraps in 8 bits: seed 255 at i 1 gives 0.
uint8_t Feature1(uint8_t seed, size_t i) { return static_cast<uint8_t>(seed + i); }
uint8_t Feature2(uint8_t seed, size_t i) { return static_cast<uint8_t>(seed ^ (i * 3)); }

std::vector<DriverBytes> Drivers(int count) {
  std::vector<DriverBytes> drivers;
  for (int i = 0; i < count; ++i) {
    DriverBytes driver;
    // Types alternate between 1 and 2, starting with 1. Driver 0 gets seed 1.
    driver.type = static_cast<uint16_t>(1 + i % 2);
    driver.index = static_cast<uint16_t>(i);
    driver.name = "driver " + std::to_string(i);
    driver.seed = static_cast<uint8_t>(i + 1);
    drivers.push_back(driver);
  }
  return drivers;
}

std::string Dump(const std::vector<DriverBytes>& drivers, int headerCount) {
  std::string out;
  PutHeader(&out, drivers.size(), headerCount);
  for (const DriverBytes& driver : drivers) {
    Put16(&out, driver.type);
    Put16(&out, driver.index);
    PutName(&out, driver.name);
    PutFeatures(&out, driver);
  }
  return out;
}

std::string NandCopy(const std::vector<DriverBytes>& drivers, int headerCount) {
  std::string out = Dump(drivers, headerCount);
  unsigned sum = 0;
  // Only the low byte of the sum is kept, and unsigned wrap-around does not change it.
  for (char c : out) sum += static_cast<uint8_t>(c);
  out.push_back(static_cast<char>(sum & 0xFF));
  return out;
}

// The 4-byte header plus one 4116-byte entry gives 4120 bytes.
std::string SingleDriver(const DriverBytes& driver) { return Dump({driver}); }

std::string WideDump(const std::vector<DriverBytes>& drivers) {
  std::string out;
  PutHeader(&out, drivers.size(), -1);
  for (const DriverBytes& driver : drivers) {
    Put16(&out, driver.type);
    Put16(&out, driver.index);
    PutName(&out, driver.name);
    out.append(112, '\0');
    PutFeatures(&out, driver);
  }
  return out;
}

_DataFaceID MakeDriver(const DriverBytes& driver) {
  _DataFaceID face;
  std::memset(&face, 0, sizeof(face));
  face.type = driver.type;
  face.index = driver.index;
  // At most sizeof(name) - 1 bytes are copied, so the memset zero stays as the terminator.
  std::memcpy(face.name, driver.name.data(), std::min(driver.name.size(), sizeof(face.name) - 1));
  for (size_t i = 0; i < 2048; ++i) {
    face.feature1[i] = FeatureByte(driver, 1, i);
    face.feature2[i] = FeatureByte(driver, 2, i);
  }
  return face;
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  auto byte = [](const std::string& bytes, size_t i) {
    // Shows "(end)" when one buffer is a prefix of the other.
    return i < bytes.size() ? std::to_string(static_cast<uint8_t>(bytes[i])) : std::string("(end)");
  };
  return ::testing::AssertionFailure() << actual.size() << " bytes against " << expected.size()
                                       << ", first difference at offset " << at << ": " << byte(actual, at)
                                       << " instead of " << byte(expected, at);
}

}  // namespace FaceIdBytes
