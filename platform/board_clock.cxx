/*
 * Adds the recorded offset in seconds to the host's wall clock. The offset file's identity is
 * checked at most once per kCheckEvery, and the file is read again only when that identity
 * changed.
 */
#include "platform/board_clock.h"

#include <sys/stat.h>

#include <thread>

#include "platform/host_effects.h"
#include "platform/path_root.h"

constexpr std::chrono::seconds BoardClock::kCheckEvery;

Clock::WallTime BoardClock::WallNow() const { return std::chrono::system_clock::now() + std::chrono::seconds(Offset()); }

void BoardClock::SleepFor(std::chrono::nanoseconds duration) const { std::this_thread::sleep_for(duration); }

long long BoardClock::Offset() const {
  std::lock_guard<std::mutex> hold(mLock);
  const SteadyTime now = SteadyNow();
  if (mChecked && now < mNextCheck) return mOffsetSeconds;
  mChecked = true;
  mNextCheck = now + kCheckEvery;
  FileStamp stamp;
  struct stat info;
  if (stat(PathRoot::Resolve(HostEffects::kClockOffsetPath).c_str(), &info) == 0) {
    stamp.exists = true;
    stamp.inode = info.st_ino;
    stamp.size = info.st_size;
    stamp.modifiedNs = static_cast<long long>(info.st_mtim.tv_sec) * 1000000000LL + info.st_mtim.tv_nsec;
  }
  // A missing file gives offset 0; a new inode, size or modification time triggers a fresh read of
  // the offset.
  if (!(stamp == mSeen)) {
    mSeen = stamp;
    mOffsetSeconds = stamp.exists ? HostEffects::ClockOffsetSeconds() : 0;
  }
  return mOffsetSeconds;
}
