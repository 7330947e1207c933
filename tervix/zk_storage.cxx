/*
 * Keeps one ZkMediaDir per device path in a map and hands out raw pointers to them as handles.
 * Every call checks its handle against the map through Find, so an unknown handle makes the call
 * fail or do nothing.
 */
#include "tervix/zk_storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "main/kora/base/clock.h"
#include "platform/path_root.h"
#include "tervix/zk_log.h"

namespace tervix {

ZKStorage::ZKStorage() = default;
ZKStorage::~ZKStorage() = default;

void* ZKStorage::AddDir(const char* path, uint64_t quota, uint64_t reserve) {
  if (path == nullptr || *path == '\0') return nullptr;
  const std::string host = PathRoot::Resolve(path);
  struct stat info {};
  if (::stat(host.c_str(), &info) != 0) {
    // EEXIST is accepted in case the folder appears between the stat and the mkdir.
    if (::mkdir(host.c_str(), 0750) != 0 && errno != EEXIST) {
      ZK_ERROR("create directory failure");
      return nullptr;
    }
  } else if (!S_ISDIR(info.st_mode)) {
    ZK_ERROR("not a directory");
    return nullptr;
  }
  auto& dir = mDirs[path];
  // A path that was already added returns its existing folder, and the new quota and reserve are
  // ignored.
  if (!dir) dir = std::make_unique<ZkMediaDir>(path, quota, reserve);
  return dir.get();
}

ZkMediaDir* ZKStorage::Find(void* dir) const {
  for (const auto& entry : mDirs) {
    if (entry.second.get() == dir) return entry.second.get();
  }
  return nullptr;
}

bool ZKStorage::GetNewMFile(void* dir, ZkFile& out) {
  ZkMediaDir* media = Find(dir);
  if (media == nullptr) return false;
  const time_t now = std::chrono::system_clock::to_time_t(Clock::System().WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  // Names have one-second resolution, so two clips started in the same second get the same name.
  std::snprintf(name, sizeof(name), "%04d%02d%02d_%02d%02d%02d.mp4", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  out.Set(media->file().name(), name);
  return true;
}

bool ZKStorage::AddFile(void* dir, const char* name, uint64_t sts, unsigned size) {
  ZkMediaDir* media = Find(dir);
  return media != nullptr && media->AddFile(name, sts, size);
}

void ZKStorage::onDirNotify(void* dir, void* file, _ZkFileStatus status) {
  ZkMediaDir* media = Find(dir);
  if (media == nullptr) return;
  // Only a growing clip is acted on; any other status just logs a line.
  if (status == ZK_FILE_GROWING) {
    media->UpdateDirSpace(ZK_DIR_ROOM, static_cast<ZkMediaFile*>(file));
  } else {
    ZK_ERROR("error");
  }
}

bool ZKStorage::onDirScan(void* dir) {
  ZkMediaDir* media = Find(dir);
  // The folder is rescanned by its own stored path.
  return media != nullptr && media->onScan(media->file().name().c_str());
}

}  // namespace tervix
