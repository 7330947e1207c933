// Owns one file descriptor and closes it when it goes.
#ifndef MAIN_KORA_UNIQUE_FD_H_
#define MAIN_KORA_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  ~UniqueFd() { Reset(); }

  UniqueFd(UniqueFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      mFd = std::exchange(other.mFd, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }

  // Closes now; true when there was nothing to close or close succeeded.
  bool Reset() {
    if (mFd < 0) return true;
    const bool closed = ::close(std::exchange(mFd, -1)) == 0;
    return closed;
  }

 private:
  int mFd = -1;
};

#endif  // MAIN_KORA_UNIQUE_FD_H_
