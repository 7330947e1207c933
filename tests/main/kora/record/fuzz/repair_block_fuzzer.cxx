// The repair block of a slot file as read from the card. Inputs shorter
// than the block are laid into a zero block and given their CRC, so the
// fields behind the CRC are reached; a whole block is decoded as it is.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/record/file_repair_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> block(_file_repair_info::kBlockSize, 0);
  if (size >= _file_repair_info::kBlockSize) {
    std::memcpy(block.data(), data, block.size());
  } else {
    std::memcpy(block.data(), data, size < _file_repair_info::kCrcOffset ? size : _file_repair_info::kCrcOffset);
    bytecodec::PutLe32(block.data() + _file_repair_info::kCrcOffset,
                       bytecodec::Crc32(block.data(), _file_repair_info::kCrcOffset));
  }
  _file_repair_info info;
  if (!_file_repair_info::Decode(block.data(), block.size(), &info)) return 0;
  // What a valid block promises its users: terminated texts, a plain name.
  if (strnlen(info.name, sizeof(info.name)) == sizeof(info.name) ||
      strnlen(info.path, sizeof(info.path)) == sizeof(info.path) ||
      strnlen(info.cid, sizeof(info.cid)) == sizeof(info.cid) || std::strchr(info.name, '/') != nullptr ||
      !_file_repair_info::IsPlainName(info.name)) {
    std::abort();
  }
  // Written again, it reads back the same.
  std::vector<uint8_t> again(_file_repair_info::kBlockSize);
  info.Encode(again.data());
  _file_repair_info back;
  if (!_file_repair_info::Decode(again.data(), again.size(), &back) || std::strcmp(back.name, info.name) != 0 ||
      back.slot != info.slot || back.start != info.start || std::strcmp(back.cid, info.cid) != 0) {
    std::abort();
  }
  return 0;
}
