// The wall clock of the simulated board: the host's clock plus the offset
// that setting the board's clock recorded (HostEffects, <root>/.board/
// clock-offset), so a time the device was given (from GPS, SNTP or a fleet
// peer) shows in the names, frames and logs it writes, while the host's
// clock never moves. The offset file is looked at at most once a second and
// read again only when it changed. The steady clock is the host's.
#ifndef PLATFORM_BOARD_CLOCK_H_
#define PLATFORM_BOARD_CLOCK_H_

#include <sys/types.h>

#include <chrono>
#include <mutex>

#include "main/kora/base/clock.h"

class BoardClock : public Clock {
 public:
  static constexpr std::chrono::seconds kCheckEvery{1};

  SteadyTime SteadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override;
  void SleepFor(std::chrono::nanoseconds duration) const override;

 private:
  // What identifies one version of the offset file.
  struct FileStamp {
    bool exists = false;
    ino_t inode = 0;
    off_t size = 0;
    long long modifiedNs = 0;
    bool operator==(const FileStamp& other) const {
      return exists == other.exists && inode == other.inode && size == other.size &&
             modifiedNs == other.modifiedNs;
    }
  };

  // The offset in seconds, refreshed when due.
  long long Offset() const;

  mutable std::mutex mLock;
  mutable bool mChecked = false;
  mutable SteadyTime mNextCheck;
  mutable FileStamp mSeen;
  mutable long long mOffsetSeconds = 0;
};

#endif  // PLATFORM_BOARD_CLOCK_H_
