// MicomFirmware: the micro-controller's firmware image and its transfer
// blocks.
//
// The update places an Android sparse image at /tmp/kora22.sparse; expanded
// (its CRC checked by libsparse) into /tmp/out.sparse.atm32 it holds
//   0       1024    header: a JSON text up to its first zero byte, whose
//                   string members "major" and "minor" are the version in
//                   decimal digits
//   1024    102400  firmware of firmware position 20 (blocks 1 to 100)
//   103424  102400  firmware of firmware position 10 (blocks 1 to 100)
//
// Transfer blocks (1030 bytes, the last '_'):
//   header  02 00 FF, image size 102400 (24-bit big-endian), zeros
//   data k  02 k ~k, 1024 firmware bytes, their 16-bit sum (big-endian)
//   finish  04 n ~n, zeros (n = pages + 1)
// The format carries no signature; the version decides and the sparse CRC
// guards the bytes.
#ifndef FOMPKG_MICOM_FIRMWARE_H_
#define FOMPKG_MICOM_FIRMWARE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace fompkg {

struct FirmwareVersion {
  int major = 0;
  int minor = 0;
};

class MicomFirmware {
 public:
  static constexpr char kSparsePath[] = "/tmp/kora22.sparse";
  static constexpr char kImagePath[] = "/tmp/out.sparse.atm32";
  static constexpr size_t kHeaderSize = 1024;
  static constexpr size_t kDataSize = 1024;
  static constexpr size_t kImageSize = 102400;
  static constexpr int kPages = 100;
  static constexpr size_t kBlockSize = 1030;
  static constexpr uint8_t kBlockStart = 0x02;
  static constexpr uint8_t kFinishStart = 0x04;
  static constexpr uint8_t kTrailer = '_';
  // Byte 5 of the version frame: which half of the image the
  // micro-controller takes.
  static constexpr int kPosition20 = 20;
  static constexpr int kPosition10 = 10;

  using Block = std::array<uint8_t, kBlockSize>;

  // Expands `sparsePath` into `imagePath` (created 0664, replaced); false
  // with a log line when the input cannot be read, is no sparse image, fails
  // its CRC, or the output cannot be written.
  static bool Expand(const std::string& sparsePath, const std::string& imagePath);
  // The version in a header; none when the text has no zero byte within
  // `size`, is no JSON object, or lacks a decimal-digit "major" or "minor".
  static std::optional<FirmwareVersion> ParseHeader(const uint8_t* header, size_t size);
  // True when `image` is newer than the micro-controller's version word
  // (major << 8 | minor).
  static bool Newer(const FirmwareVersion& image, int micomVersion);
  // The file offset of data block k (1 to 100) for a firmware position;
  // none for another position or block.
  static std::optional<long> BlockOffset(int position, int block);

  static Block HeaderBlock();
  static Block DataBlock(int block, const uint8_t data[kDataSize]);
  static Block FinishBlock(int block);
};

}  // namespace fompkg

#endif  // FOMPKG_MICOM_FIRMWARE_H_
