/*
 * Tracks one clip folder as a list of clips, oldest first, together with the bytes they hold.
 * onScan rebuilds the list from disk by sorting clip names, and AddFile appends later clips at the
 * back, so the front is taken as the oldest. Every addition and removal goes through
 * UpdateDirSpace to keep mUsed in step. The room and trim kinds delete from the front while quota
 * minus used falls short of the reserve.
 */
#include "tervix/zk_media_dir.h"

#include <dirent.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/path_root.h"
#include "tervix/zk_log.h"

namespace tervix {
namespace {

constexpr char kClipPattern[] = "^[0-9]{8}_[0-9]{6}+.+mp4$";

class ClipPattern {
 public:
  // A failed compile leaves mCompiled false, and Matches then rejects every name.
  ClipPattern() { mCompiled = regcomp(&mRegex, kClipPattern, REG_EXTENDED | REG_NOSUB) == 0; }
  ~ClipPattern() {
    if (mCompiled) regfree(&mRegex);
  }
  bool Matches(const char* name) const { return mCompiled && regexec(&mRegex, name, 0, nullptr, 0) == 0; }

 private:
  regex_t mRegex{};
  bool mCompiled = false;
};

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

ZkMediaDir::ZkMediaDir(const std::string& path, uint64_t quota, uint64_t reserve)
    : mDir("", path), mQuota(quota), mReserve(reserve) {}

ZkMediaDir::~ZkMediaDir() = default;

bool ZkMediaDir::CheckName(const char* name) {
  // Compiled once, on first use, and shared by all callers.
  static const ClipPattern pattern;
  return name != nullptr && pattern.Matches(name);
}

bool ZkMediaDir::AddFile(const char* name, uint64_t sts, unsigned size) {
  // A slash is refused so that a name can never reach outside this folder.
  if (name == nullptr || std::strchr(name, '/') != nullptr || !CheckName(name)) return false;
  auto file = std::make_unique<ZkMediaFile>(ZkFile(mDir.name(), name), static_cast<int64_t>(sts), size);
  // Both values zero asks for a probe: the stamp comes from GetSts and the size from stat, and a
  // size over 32 bits stays 0.
  if (sts == 0 && size == 0) {
    file->set_sts(file->GetSts());
    struct stat info {};
    if (::stat(PathRoot::Resolve(file->file().GetFullName()).c_str(), &info) == 0 && info.st_size <= UINT32_MAX) {
      file->set_size(static_cast<uint32_t>(info.st_size));
    }
  }
  // A clip whose stamp could not be read is deleted from disk and is not listed.
  if (file->sts() == ZkMediaFile::kUnset || file->sts() <= 0) {
    ZK_ERROR("==> remove: sts: %16lld currupted file: %s", static_cast<long long>(file->sts()),
             file->file().GetFullName().c_str());
    ::unlink(PathRoot::Resolve(file->file().GetFullName()).c_str());
    return false;
  }
  // The pointer is taken before the move, because file is empty afterwards.
  ZkMediaFile* added = file.get();
  mFiles.push_back(std::move(file));
  UpdateDirSpace(ZK_DIR_ADD, added);
  return true;
}

int64_t ZkMediaDir::RemoveFile(ZkMediaFile* file) {
  if (mFiles.empty()) return -1;
  // Null picks the front, which is the oldest clip.
  auto found = file == nullptr ? mFiles.begin()
                               : std::find_if(mFiles.begin(), mFiles.end(),
                                              [file](const std::unique_ptr<ZkMediaFile>& f) { return f.get() == file; });
  if (found == mFiles.end()) return -1;
  const std::string path = (*found)->file().GetFullName();
  // A file that is already missing (ENOENT) still leaves the list and the count.
  if (::unlink(PathRoot::Resolve(path).c_str()) != 0 && errno != ENOENT) {
    ZK_ERROR("Remove error: %s: %s", path.c_str(), std::strerror(errno));
    return -1;
  }
  // Read before the erase destroys the entry.
  const int64_t size = (*found)->size();
  UpdateDirSpace(ZK_DIR_REMOVE, found->get());
  mFiles.erase(found);
  return size;
}

uint64_t ZkMediaDir::Room(uint64_t extra) const {
  const uint64_t taken = mUsed + extra;
  // Saturates at 0: with quota 1000, used 900 and extra 200, taken is 1100 and Room returns 0.
  return taken >= mQuota ? 0 : mQuota - taken;
}

void ZkMediaDir::UpdateDirSpace(_ZkDirStatus kind, ZkMediaFile* file) {
  switch (kind) {
    case ZK_DIR_ADD:
      if (file != nullptr) mUsed += file->size();
      break;
    case ZK_DIR_REMOVE:
      // Clamped so that mUsed never wraps below zero.
      if (file != nullptr) mUsed -= std::min<uint64_t>(mUsed, file->size());
      break;
    case ZK_DIR_ROOM:
      // The growing file's size counts as extra; at most one oldest clip goes per call, even if
      // room is still short afterwards.
      if (Room(file != nullptr ? file->size() : 0) < mReserve && !mFiles.empty()) RemoveFile(nullptr);
      break;
    case ZK_DIR_TRIM:
      // Each pass removes one file or ends: a removal that fails stops it.
      while (Room(0) < mReserve && !mFiles.empty()) {
        if (RemoveFile(nullptr) < 0) break;
      }
      break;
    case ZK_DIR_SHOW:
      ShowFiles(true, true);
      break;
  }
}

bool ZkMediaDir::onScan(const char* path) {
  std::unique_ptr<DIR, DirClose> dir(::opendir(PathRoot::Resolve(path).c_str()));
  if (!dir) {
    ZK_ERROR("can't open dir %s", path);
    return false;
  }
  // Clearing first keeps a rescan from counting a clip twice.
  Clear();
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (CheckName(entry->d_name)) names.emplace_back(entry->d_name);
  }
  // Clip names are their start times: sorted, the oldest comes first.
  std::sort(names.begin(), names.end());
  // Each name is probed, and a clip whose stamp fails is deleted here.
  for (const std::string& name : names) AddFile(name.c_str(), 0, 0);
  UpdateDirSpace(ZK_DIR_TRIM, nullptr);
  return true;
}

void ZkMediaDir::Clear() {
  mFiles.clear();
  mUsed = 0;
}

void ZkMediaDir::ShowFiles(bool sizes, bool stamps) {
  ZK_LOG("%s: %zu files, %llu of %llu bytes", mDir.name().c_str(), mFiles.size(),
         static_cast<unsigned long long>(mUsed), static_cast<unsigned long long>(mQuota));
  for (const auto& f : mFiles) {
    const std::string size = sizes ? " size " + std::to_string(f->size()) : "";
    const std::string sts = stamps ? " sts " + std::to_string(f->sts()) : "";
    ZK_LOG("  %s%s%s", f->file().name().c_str(), size.c_str(), sts.c_str());
  }
}

}  // namespace tervix
