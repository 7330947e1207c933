// FirmwareReceiver: the micro-controller's side of its firmware update, the
// 1030-byte blocks that follow the start frame, each checked as the
// micro-controller checks them:
//   header  0x02 0x00 0xFF, bytes 3-5 the image size (24-bit big-endian)
//   data k  0x02 k ~k, 1024 firmware bytes, their 16-bit sum (big-endian)
//   finish  0x04 (pages + 1) and its complement
// each ending in '_'. The received firmware is kept block by block; when it
// begins with a header text as the update image's (fompkg::MicomFirmware:
// JSON "major" and "minor" up to a zero byte) that is its version.
#ifndef SIM_MICOM_FIRMWARE_RECEIVER_H_
#define SIM_MICOM_FIRMWARE_RECEIVER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FirmwareReceiver {
 public:
  static constexpr size_t kBlockSize = 1030;
  static constexpr size_t kPageSize = 1024;
  static constexpr size_t kMaxPages = 255;  // the block number is one byte
  static constexpr uint8_t kDataBlock = 0x02;
  static constexpr uint8_t kFinishBlock = 0x04;

  enum class Kind { kHeader, kData, kFinish, kBad };
  struct Verdict {
    Kind kind;
    int block;        // the header's 0, a data block's number
    std::string why;  // kBad: what is wrong
  };

  // The start frame came: a new image begins.
  void Begin();
  // One whole block (kBlockSize bytes).
  Verdict Take(const uint8_t* block);

  int pages() const { return mPages; }
  // Every page from 1 to pages() arrived.
  bool Complete() const;
  int received() const;
  const std::vector<uint8_t>& image() const { return mImage; }
  // "1.5", or empty when the firmware carries no version text.
  std::string Version() const;

 private:
  int mPages = 0;
  std::vector<uint8_t> mImage;
  std::vector<bool> mHave;
};

#endif  // SIM_MICOM_FIRMWARE_RECEIVER_H_
