// The clip folder: its clips oldest first, the bytes they hold and the
// folder's quota. The oldest clips are removed to keep `reserve` bytes of
// the quota free for the clip being written. Files whose names are not
// clip names are never touched.
#ifndef TERVIX_ZK_MEDIA_DIR_H_
#define TERVIX_ZK_MEDIA_DIR_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "tervix/zk_file.h"
#include "tervix/zk_media_file.h"
#include "tervix/zk_status.h"

namespace tervix {

class ZkMediaDir {
 public:
  ZkMediaDir(const std::string& path, uint64_t quota, uint64_t reserve);
  virtual ~ZkMediaDir();

  ZkMediaDir(const ZkMediaDir&) = delete;
  ZkMediaDir& operator=(const ZkMediaDir&) = delete;

  // Adds the clip `name` of this folder. With sts and size both 0 the file
  // is probed (a media file with a clip name's time; its size from the
  // folder); a clip that fails the probe is deleted. False when not added.
  bool AddFile(const char* name, uint64_t sts, unsigned size);
  // Deletes `file` (null: the oldest) from the folder and the list; a file
  // already gone counts as removed. Its size, or -1 (one line) when the
  // deletion failed and nothing changed.
  int64_t RemoveFile(ZkMediaFile* file);
  void UpdateDirSpace(_ZkDirStatus kind, ZkMediaFile* file);
  // Lists the folder anew: every clip name (oldest first), then makes room.
  bool onScan(const char* path);
  // Whether `name` is a clip's name ("YYYYMMDD_HHMMSS...mp4").
  static bool CheckName(const char* name);
  void Clear();
  void ShowFiles(bool sizes, bool stamps);

  const ZkFile& file() const { return mDir; }
  uint64_t quota() const { return mQuota; }
  uint64_t used() const { return mUsed; }
  uint64_t reserve() const { return mReserve; }
  const std::vector<std::unique_ptr<ZkMediaFile>>& files() const { return mFiles; }

 private:
  // quota - used - extra, 0 when nothing is left.
  uint64_t Room(uint64_t extra) const;

  ZkFile mDir;  // name holds the folder's path
  uint64_t mQuota;
  uint64_t mUsed = 0;
  uint64_t mReserve;
  std::vector<std::unique_ptr<ZkMediaFile>> mFiles;
};

}  // namespace tervix

#endif  // TERVIX_ZK_MEDIA_DIR_H_
