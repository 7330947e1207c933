/*
 * Reserves a file's space up front without changing its size, except on the simulated board, where
 * it reports success and reserves nothing.
 */
#include "platform/file_space.h"

#include <fcntl.h>
#include <linux/falloc.h>

#include "platform/path_root.h"

bool FileSpace::Reserve(int fd, off_t length) {
  if (PathRoot::IsSimulated()) return true;
  return fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, length) == 0;
}
