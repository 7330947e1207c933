#include "platform/vexar_state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_io.h"

namespace {

// Holds an exclusive lock on the lock file while it lives.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : mFd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // flock blocks until other writers release the lock; when it fails the object reports itself
    // unlocked.
    if (mFd >= 0 && flock(mFd, LOCK_EX) != 0) {
      close(mFd);
      mFd = -1;
    }
  }
  ~FileLock() {
    if (mFd >= 0) close(mFd);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return mFd >= 0; }

 private:
  int mFd;
};

bool ReadAll(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  text->clear();
  char chunk[4096];
  while (true) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    // Reading stops with EFBIG once the text would exceed kMaxSize.
    if (text->size() + static_cast<size_t>(n) > VexarStateFile::kMaxSize) {
      close(fd);
      errno = EFBIG;
      return false;
    }
    text->append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

}  // namespace

bool VexarStateFile::Load(const std::string& hostPath, VexarState* state) {
  std::string text;
  if (!ReadAll(hostPath, &text)) return false;
  *state = VexarState::Parse(text);
  return true;
}

bool VexarStateFile::Update(const std::string& hostPath, const std::function<void(VexarState&)>& change) {
  FileLock lock(hostPath + ".lock");
  if (!lock.locked()) return false;
  struct stat info;
  // The file must already exist: its mode is copied to the new file, so Update never creates the
  // state file.
  if (stat(hostPath.c_str(), &info) != 0) return false;
  VexarState state;
  if (!Load(hostPath, &state)) return false;
  change(state);
  const std::string formatted = state.Format();

  const std::string temporary = hostPath + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777);
  if (fd < 0) return false;
  // fchmod sets the mode exactly, since the mode given to open is reduced by the umask.
  const bool written = fchmod(fd, info.st_mode & 07777) == 0 && WriteFully(fd, formatted.data(), formatted.size());
  const int saved = errno;
  if (close(fd) != 0 || !written) {
    unlink(temporary.c_str());
    // errno comes from close when only close failed, else from fchmod or the write.
    errno = written ? errno : saved;
    return false;
  }
  // rename replaces the file atomically within one file system; on failure the temporary is
  // removed and the old file stays as it was.
  if (rename(temporary.c_str(), hostPath.c_str()) != 0) {
    const int renameError = errno;
    unlink(temporary.c_str());
    errno = renameError;
    return false;
  }
  return true;
}
