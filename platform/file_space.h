// Space for a file reserved ahead of its writes: fallocate with
// FALLOC_FL_KEEP_SIZE, as the box's card driver takes it (mounted with
// "force_fallocate"), so a slot file's clusters are its own before the
// recorder writes into it. On the simulated board (a path root is set) the
// card is a folder on the host's disk and a slot's 40 MiB stay sparse:
// nothing is reserved.
#ifndef PLATFORM_FILE_SPACE_H_
#define PLATFORM_FILE_SPACE_H_

#include <sys/types.h>

class FileSpace {
 public:
  // Reserves `length` bytes from the start of the open file `fd` without
  // changing its size. False (errno set) when the file system refused.
  static bool Reserve(int fd, off_t length);
};

#endif  // PLATFORM_FILE_SPACE_H_
