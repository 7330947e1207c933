/*
 * Emulates the watchdog ioctls on a plain file. Open remembers the path and opens it read-only,
 * GETTIMEOUT parses the file's timeout line, and KEEPALIVE (Kick) reads the file, bumps the kick
 * count and replaces the file with a fresh two-line record. The file is read anew on every call,
 * so only the path is held between calls.
 */
#include "platform/watchdog_node.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "platform/fd_io.h"

namespace {

// Stops reading once 4096 bytes are held; a missing file gives an empty string, which makes every
// Field lookup fall back.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[512];
  ssize_t n;
  while (text.size() < 4096 && (n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The number after `key` on its line, or `fallback`.
long Field(const std::string& text, const std::string& key, long fallback) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    long value = 0;
    // Only the first two words of a line count: for "kicks 7 at 12.345", key "kicks" gives 7 and
    // the rest is ignored.
    if (words >> word && word == key && words >> value) return value;
  }
  return fallback;
}

}  // namespace

int WatchdogNode::Open(const std::string& hostPath, int /*flags*/) {
  mPath = hostPath;
  return open(hostPath.c_str(), O_RDONLY | O_CLOEXEC);
}

int WatchdogNode::Ioctl(unsigned long request, void* arg) {
  switch (request) {
    case WDIOC_GETTIMEOUT: {
      if (arg == nullptr) {
        errno = EFAULT;
        return -1;
      }
      // A value outside 1..3599 seconds, e.g. 0 or 7200, is answered as the 15-second default.
      const long timeout = Field(ReadSmallFile(mPath), "timeout", kDefaultTimeout);
      *static_cast<int*>(arg) = timeout > 0 && timeout < 3600 ? static_cast<int>(timeout) : kDefaultTimeout;
      return 0;
    }
    case WDIOC_KEEPALIVE:
      return Kick();
    default:
      errno = ENOTTY;
      return -1;
  }
}

int WatchdogNode::Kick() {
  const std::string text = ReadSmallFile(mPath);
  // The count continues from the file; with no kicks line the first kick writes 1.
  const long kicks = Field(text, "kicks", 0) + 1;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  char record[160];
  // The timeout line is carried over, or written as the default, so a rewrite never loses it, e.g.
  // "timeout 15\nkicks 3 at 120.045\n".
  const int length = std::snprintf(record, sizeof(record), "timeout %ld\nkicks %ld at %lld.%03ld\n",
                                   Field(text, "timeout", kDefaultTimeout), kicks,
                                   static_cast<long long>(now.tv_sec), now.tv_nsec / 1000000);
  // Written beside and renamed over the file: a reader sees the old or the
  // new record, never a part.
  const std::string temporary = mPath + ".kick";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const bool written = WriteFully(fd, record, static_cast<size_t>(length));
  close(fd);
  if (!written || rename(temporary.c_str(), mPath.c_str()) != 0) {
    // The temporary file is removed on any failure, and the error is reported as EIO whatever the
    // cause.
    unlink(temporary.c_str());
    errno = EIO;
    return -1;
  }
  return 0;
}
