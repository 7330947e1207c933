/*
 * Emulates a loop device whose only state is a record file under the board root, so every process
 * using the same root sees the same binding. Open remembers the root. Ioctl sends LOOP_SET_FD to
 * Bind and LOOP_CLR_FD to Clear. Both read the record through BoundFile and rewrite it through
 * WriteRecord.
 */
#include "platform/loop_node.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "platform/fd_io.h"
#include "platform/path_root.h"

constexpr char LoopNode::kRecordPath[];

namespace {

// Replaces the record's content (the empty text clears it).
int WriteRecord(const std::string& record, const std::string& content) {
  // O_TRUNC empties the file first, so empty content leaves an empty record, which BoundFile reads
  // as nothing bound.
  const int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const bool written = content.empty() || WriteFully(fd, content.data(), content.size());
  // errno is saved because close could overwrite the write's error.
  const int saved = errno;
  close(fd);
  errno = saved;
  return written ? 0 : -1;
}

}  // namespace

std::string LoopNode::BoundFile(const std::string& root) {
  std::ifstream in(root + kRecordPath);
  // A record that is missing or unreadable gives the empty text, meaning nothing is bound.
  std::string path((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

int LoopNode::Open(const std::string& hostPath, int flags) {
  // The root is taken at open time, so Bind and Clear use this root even if KORA7_ROOT changes
  // later.
  mRoot = PathRoot::Root();
  // Only the access mode of the caller's flags is kept.
  return open(hostPath.c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
}

int LoopNode::Ioctl(unsigned long request, void* arg) {
  switch (request) {
    case LOOP_SET_FD: {
      // The descriptor arrives as the pointer value itself, as the kernel's LOOP_SET_FD takes it.
      const uintptr_t fd = reinterpret_cast<uintptr_t>(arg);
      if (fd > static_cast<uintptr_t>(INT_MAX)) {
        errno = EBADF;
        return -1;
      }
      return Bind(static_cast<int>(fd));
    }
    case LOOP_CLR_FD:
      return Clear();
    default:
      errno = EINVAL;
      return -1;
  }
}

int LoopNode::Bind(int backing) {
  struct stat info;
  if (fstat(backing, &info) != 0) return -1;  // EBADF
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if (!BoundFile(mRoot).empty()) {
    errno = EBUSY;
    return -1;
  }
  char path[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(backing);
  // readlink does not add a terminating NUL, so the returned length marks the end of the path.
  const ssize_t length = readlink(link.c_str(), path, sizeof(path) - 1);
  if (length <= 0) return -1;
  return WriteRecord(mRoot + kRecordPath, std::string(path, static_cast<size_t>(length)) + "\n");
}

int LoopNode::Clear() {
  if (BoundFile(mRoot).empty()) {
    errno = ENXIO;
    return -1;
  }
  return WriteRecord(mRoot + kRecordPath, std::string());
}
