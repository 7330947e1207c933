/*
 * Static helpers for the firmware update: Expand checks the sparse header itself, then lets
 * libsparse rebuild the raw image file; ParseHeader and Newer read the image's JSON version and
 * compare it with the micro-controller's; BlockOffset finds a 1024-byte data block for a firmware
 * position; and the three builders produce fixed 1030-byte blocks for MicomFirmwareTransfer to
 * write. No state is kept between calls.
 */
#include "fompkg/micom_firmware.h"

#include <fcntl.h>
#include <sparse/sparse.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/unique_fd.h"

namespace fompkg {

constexpr char MicomFirmware::kSparsePath[];
constexpr char MicomFirmware::kImagePath[];

namespace {

constexpr char kSource[] = "device_micom";
constexpr char kCheck[] = "NewFirmwareCheck";
// A data block is 3 + 1024 data + 2 sum + 1 trailer = 1030 bytes.
constexpr size_t kTransferOverhead = 3;  // start byte, block, complement

struct SparseCloser {
  void operator()(sparse_file* file) const { sparse_file_destroy(file); }
};

// With `what`, the format needs a fourth %s for it; the trailing "" fills the final %s either way.
void Error(const char* format, int line, const char* what = nullptr) {
  if (what != nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, format, kSource, kCheck, line, what, "");
  } else {
    DeviceDebug::Print(DeviceDebug::Red, format, kSource, kCheck, line, "");
  }
}

// Accepts only a JSON string of 1 to 3 ASCII digits: "12" and "012" give 12, while "", "-1",
// "1234" or the number 12 give none.
std::optional<int> DecimalDigits(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > 3) return std::nullopt;  // a version number fits a byte
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The sparse header's fields that libsparse divides and allocates by; its
// own import trusts them, so an image whose block size is zero ends in a
// division by zero, and one whose block size does not fit an int in an
// allocation of nearly 2^64 bytes. The expanded image is about 200 KiB; one
// claiming more than kMaxImageLength, or a block larger than that, would
// fill /tmp (RAM on the board) and is refused.
constexpr uint32_t kSparseMagic = 0xED26FF3A;
constexpr size_t kSparseHeaderLength = 28;
// 16 MiB.
constexpr uint64_t kMaxImageLength = 16 << 20;

// nullptr when the header is acceptable, otherwise a short reason for the log; fields are
// little-endian, block size at 12 and block count at 16.
const char* SparseHeaderFault(int fd) {
  uint8_t header[kSparseHeaderLength];
  // pread leaves the file offset at 0, so sparse_file_import still reads from the start.
  if (pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return "too short";
  if (bytecodec::GetLe32(header) != kSparseMagic) return "no sparse image";
  const uint32_t blockSize = bytecodec::GetLe32(header + 12);
  if (blockSize == 0 || blockSize % 4 != 0 || blockSize > kMaxImageLength) return "bad block size";
  // Multiplied in 64 bits so two 32-bit fields cannot wrap: 4096 × 50 = 204800 passes, 4096 × 5000
  // is refused.
  const uint64_t length = uint64_t{blockSize} * bytecodec::GetLe32(header + 16);
  if (length > kMaxImageLength) return "image too long";
  return nullptr;
}

// Every block starts zeroed with '_' as its last byte; the builders fill only leading bytes.
MicomFirmware::Block Empty() {
  MicomFirmware::Block block{};
  block.back() = MicomFirmware::kTrailer;
  return block;
}

}  // namespace

// The old image is removed first, so after a failure only this run's partial output can remain.
bool MicomFirmware::Expand(const std::string& sparsePath, const std::string& imagePath) {
  unlink(imagePath.c_str());
  UniqueFd out(open(imagePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0664));
  if (!out.valid()) {
    Error("%s:%s:%d: error: Cannot open output file %s\n%s\n", __LINE__, imagePath.c_str());
    return false;
  }
  UniqueFd in(open(sparsePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) {
    Error("%s:%s:%d: error: Cannot open input file %s\n%s\n", __LINE__, sparsePath.c_str());
    return false;
  }
  if (const char* fault = SparseHeaderFault(in.get())) {
    Error("%s:%s:%d: error: Failed to read sparse file: %s\n%s\n", __LINE__, fault);
    return false;
  }
  // The third argument makes libsparse check the CRC while importing.
  std::unique_ptr<sparse_file, SparseCloser> sparse(sparse_file_import(in.get(), false, true));
  if (!sparse) {
    Error("%s:%s:%d: error: Failed to read sparse file\n%s\n", __LINE__);
    return false;
  }
  // Writing must start at offset 0 of the output.
  if (lseek(out.get(), 0, SEEK_SET) != 0) {
    Error("%s:%s:%d: error: lseek failed%s\n", __LINE__);
    return false;
  }
  // The image's full length, "don't care" chunks at its end included.
  const int64_t length = sparse_file_len(sparse.get(), false, false);
  // Written raw (no gzip, no sparse format, no CRC chunk); any of the three steps failing gives
  // false.
  if (sparse_file_write(sparse.get(), out.get(), false, false, false) < 0 || length < 0 ||
      ftruncate(out.get(), static_cast<off_t>(length)) != 0) {
    Error("%s:%s:%d: error: Cannot write output file\n%s\n", __LINE__);
    return false;
  }
  return true;
}

std::optional<FirmwareVersion> MicomFirmware::ParseHeader(const uint8_t* header, size_t size) {
  // The JSON text ends at the first zero byte, which must lie within `size`; e.g.
  // {"major":"1","minor":"6"} followed by 0 gives 1.6.
  const void* end = std::memchr(header, 0, size);
  if (end == nullptr) return std::nullopt;
  const std::string text(reinterpret_cast<const char*>(header), static_cast<const uint8_t*>(end) - header);
  // Without exceptions, malformed text yields a discarded value, which is not an object.
  const nlohmann::json object = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!object.is_object()) return std::nullopt;
  const std::optional<int> major = DecimalDigits(object, "major");
  const std::optional<int> minor = DecimalDigits(object, "minor");
  if (!major || !minor) return std::nullopt;
  return FirmwareVersion{*major, *minor};
}

// Example: word 0x0105 is 1.5; image 1.6 or 2.0 is newer, 1.5 or 1.4 is not.
bool MicomFirmware::Newer(const FirmwareVersion& image, int micomVersion) {
  const int oldMajor = micomVersion >> 8;
  const int oldMinor = micomVersion & 0xFF;
  return image.major > oldMajor || (image.major == oldMajor && image.minor > oldMinor);
}

// Position 20, block 1 is at 1024, just past the header, and block 100 at 102400; position 10,
// block 1 is at 101 × 1024 = 103424.
std::optional<long> MicomFirmware::BlockOffset(int position, int block) {
  if (block < 1 || block > kPages) return std::nullopt;
  if (position == kPosition20) return static_cast<long>(block) * static_cast<long>(kDataSize);
  if (position == kPosition10) return static_cast<long>(block + kPages) * static_cast<long>(kDataSize);
  return std::nullopt;
}

// 102400 is 0x019000, so bytes 3 to 5 are 01 90 00.
MicomFirmware::Block MicomFirmware::HeaderBlock() {
  Block block = Empty();
  block[0] = kBlockStart;
  block[1] = 0x00;
  block[2] = 0xFF;
  block[3] = static_cast<uint8_t>((kImageSize >> 16) & 0xFF);
  block[4] = static_cast<uint8_t>((kImageSize >> 8) & 0xFF);
  block[5] = static_cast<uint8_t>(kImageSize & 0xFF);
  return block;
}

// Block 3 starts 02 03 FC; the 16-bit sum fills bytes 1027 and 1028, leaving '_' at 1029.
MicomFirmware::Block MicomFirmware::DataBlock(int number, const uint8_t data[kDataSize]) {
  Block block = Empty();
  block[0] = kBlockStart;
  block[1] = static_cast<uint8_t>(number & 0xFF);
  block[2] = static_cast<uint8_t>(~number & 0xFF);
  std::memcpy(block.data() + kTransferOverhead, data, kDataSize);
  bytecodec::PutBe16(block.data() + kTransferOverhead + kDataSize, bytecodec::Sum16(data, kDataSize));
  return block;
}

// After block 100 the transfer passes 101, giving 04 65 9A.
MicomFirmware::Block MicomFirmware::FinishBlock(int number) {
  Block block = Empty();
  block[0] = kFinishStart;
  block[1] = static_cast<uint8_t>(number & 0xFF);
  block[2] = static_cast<uint8_t>(~number & 0xFF);
  return block;
}

}  // namespace fompkg
