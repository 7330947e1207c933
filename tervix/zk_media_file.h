// A clip in the clip folder: its file, the capture time of its first frame
// (ms) and its size in bytes.
#ifndef TERVIX_ZK_MEDIA_FILE_H_
#define TERVIX_ZK_MEDIA_FILE_H_

#include <cstdint>
#include <string>

#include "tervix/zk_file.h"

namespace tervix {

class ZkMediaFile {
 public:
  static constexpr int64_t kUnset = INT64_MIN;

  ZkMediaFile() = default;
  ZkMediaFile(ZkFile file, int64_t sts, uint32_t size) : mFile(std::move(file)), mSts(sts), mSize(size) {}
  virtual ~ZkMediaFile() = default;

  // Reads the clip's start stamp: the file must be a media file libavformat
  // reads; the stamp is its name's local time ("%Y%m%d_%H%M%S...") in ms.
  // kUnset (one line) when either fails.
  int64_t GetSts();

  ZkFile& file() { return mFile; }
  const ZkFile& file() const { return mFile; }
  int64_t sts() const { return mSts; }
  void set_sts(int64_t sts) { mSts = sts; }
  uint32_t size() const { return mSize; }
  void set_size(uint32_t size) { mSize = size; }

 private:
  ZkFile mFile;
  int64_t mSts = kUnset;
  uint32_t mSize = 0;
};

}  // namespace tervix

#endif  // TERVIX_ZK_MEDIA_FILE_H_
