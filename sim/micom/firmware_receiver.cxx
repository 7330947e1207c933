/*
 * Checks each 1030-byte block by its trailer, its number's complement and its kind, and builds the
 * image page by page. A header sizes a zero-filled image and one flag per page. Data blocks fill
 * and flag their page. A finish is accepted only after a header set the page count.
 */
#include "sim/micom/firmware_receiver.h"

#include <algorithm>

#include "fompkg/micom_firmware.h"
#include "main/kora/base/byte_codec.h"

namespace {

constexpr size_t kPayloadAt = 3;
constexpr uint8_t kTrailer = '_';

}  // namespace

void FirmwareReceiver::Begin() {
  mPages = 0;
  mImage.clear();
  mHave.clear();
}

FirmwareReceiver::Verdict FirmwareReceiver::Take(const uint8_t* b) {
  if (b[kBlockSize - 1] != kTrailer) return {Kind::kBad, -1, "no trailer"};
  const int number = b[1];
  if (static_cast<uint8_t>(~b[1]) != b[2]) return {Kind::kBad, number, "block number and complement differ"};
  if (b[0] == kFinishBlock) {
    // The finish number wraps at one byte, so 3 pages expect finish 4 and 255 pages expect finish
    // 0; before any header mPages is 0 and every finish is refused.
    if (mPages == 0 || number != ((mPages + 1) & 0xFF)) return {Kind::kBad, number, "finish before its pages"};
    return {Kind::kFinish, number, ""};
  }
  if (b[0] != kDataBlock) return {Kind::kBad, number, "not a block"};
  if (number == 0) {
    const uint32_t size = (uint32_t{b[kPayloadAt]} << 16) | bytecodec::GetBe16(b + kPayloadAt + 1);
    // Rounded up to whole pages: a 2500-byte image gives (2500 + 1023) / 1024 = 3 pages.
    const size_t pages = (size + kPageSize - 1) / kPageSize;
    if (pages == 0 || pages > kMaxPages) return {Kind::kBad, 0, "image size out of range"};
    mPages = static_cast<int>(pages);
    mImage.assign(pages * kPageSize, 0);
    mHave.assign(pages, false);
    return {Kind::kHeader, 0, ""};
  }
  // Before a header mPages is 0, so every data block is refused here.
  if (number > mPages) return {Kind::kBad, number, "block beyond the image"};
  const uint8_t* data = b + kPayloadAt;
  // The sum occupies bytes 1027 and 1028, right after the page and before the trailer.
  if (bytecodec::Sum16(data, kPageSize) != bytecodec::GetBe16(data + kPageSize)) {
    return {Kind::kBad, number, "sum differs"};
  }
  // Page k lands at (k - 1) * 1024; a repeated block overwrites its page, and received() still
  // counts it once.
  std::copy(data, data + kPageSize, mImage.begin() + static_cast<long>((number - 1) * kPageSize));
  mHave[static_cast<size_t>(number - 1)] = true;
  return {Kind::kData, number, ""};
}

bool FirmwareReceiver::Complete() const { return mPages > 0 && received() == mPages; }

int FirmwareReceiver::received() const { return static_cast<int>(std::count(mHave.begin(), mHave.end(), true)); }

std::string FirmwareReceiver::Version() const {
  // Only the first page is parsed, so the version text must lie within it.
  const auto version = fompkg::MicomFirmware::ParseHeader(mImage.data(), std::min(mImage.size(), kPageSize));
  if (!version) return "";
  return std::to_string(version->major) + "." + std::to_string(version->minor);
}
