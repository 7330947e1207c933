// Whether a path a tool was given names a regular file of the board: with
// its links resolved, it lies under the board's root. The simulated tools
// that hand a file to a host program (blkid, e2fsck, debugfs, mke2fs) or
// copy it (fwupdate) take nothing else, so no call reaches a host device or
// a file outside the root.
#ifndef SIM_EXECUTOR_BOARD_FILE_H_
#define SIM_EXECUTOR_BOARD_FILE_H_

#include <string>

class BoardFile {
 public:
  static bool IsRegularInside(const std::string& root, const std::string& path);
};

#endif  // SIM_EXECUTOR_BOARD_FILE_H_
