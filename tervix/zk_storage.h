// The media library's clip folders by path, and the clip writer's link to
// them: new clip names, clips registered when closed, room made while a
// clip grows.
#ifndef TERVIX_ZK_STORAGE_H_
#define TERVIX_ZK_STORAGE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tervix/zk_file.h"
#include "tervix/zk_media_dir.h"
#include "tervix/zk_status.h"

namespace tervix {

class ZKStorage {
 public:
  ZKStorage();
  ~ZKStorage();

  // The folder at `path` (a device path; made with mode 0750 when missing),
  // as a handle for the calls below; null (one line) when it cannot be
  // made or is not a folder.
  void* AddDir(const char* path, uint64_t quota, uint64_t reserve);
  // A new clip in the folder, named by the local time now
  // ("YYYYMMDD_HHMMSS.mp4").
  bool GetNewMFile(void* dir, ZkFile& out);
  bool AddFile(void* dir, const char* name, uint64_t sts, unsigned size);
  // The clip writer's size callback: a growing clip makes room.
  void onDirNotify(void* dir, void* file, _ZkFileStatus status);
  bool onDirScan(void* dir);

 private:
  ZkMediaDir* Find(void* dir) const;

  std::map<std::string, std::unique_ptr<ZkMediaDir>> mDirs;
};

}  // namespace tervix

#endif  // TERVIX_ZK_STORAGE_H_
