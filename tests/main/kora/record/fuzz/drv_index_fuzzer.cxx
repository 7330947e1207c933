// The driving-data index as read from flash, with the card it names: the
// first byte gives the number of DRV files (0 to 8), the second which of
// them exist, the third whether the index gets a matching CRC (so the
// fields behind it are reached); the rest is the index as stored.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "main/kora/base/byte_codec.h"
#include "main/kora/record/drv_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t files = data[0] % 9;
  const uint8_t present = data[1];
  const bool fixCrc = (data[2] & 1) != 0;
  uint8_t index[drvformat::kIndexSize] = {};
  const size_t length = size - 3 < sizeof(index) ? size - 3 : sizeof(index);
  std::memcpy(index, data + 3, length);
  if (fixCrc) {
    bytecodec::PutLe16(index + drvformat::kIndexCrcOffset,
                       bytecodec::Crc16CcittFalse(index, drvformat::kIndexCrcOffset));
  }
  const auto exists = [&](uint32_t file) { return file < files && file < 8 && (present >> file & 1) != 0; };
  const drvformat::DrvIndexChoice choice =
      drvformat::ChooseIndex(index, fixCrc ? sizeof(index) : length, files, exists);
  // Whatever the flash holds: a file of the card (when it has any), a
  // position inside the blocks, a free table entry.
  if (files > 0 && choice.index.file >= files) std::abort();
  if (choice.index.position < drvformat::kBlocksOffset || choice.index.position > drvformat::kFileSize) std::abort();
  if (choice.index.blocks >= drvformat::kMaxBlocks) std::abort();
  // A stored place is taken only when its file exists.
  if (choice.outcome == drvformat::DrvIndexChoice::kStored && !exists(choice.index.file)) std::abort();
  return 0;
}
