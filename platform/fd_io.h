// Whole-buffer reads and writes on a descriptor: a call interrupted by a
// signal (EINTR) is made again, and a short transfer goes on until the whole
// length has moved.
#ifndef PLATFORM_FD_IO_H_
#define PLATFORM_FD_IO_H_

#include <cstddef>

// False on an error (errno set) or when the descriptor gives or takes no
// more bytes (the end of the file, a write of nothing).
bool ReadFully(int fd, void* data, size_t length);
bool WriteFully(int fd, const void* data, size_t length);

#endif  // PLATFORM_FD_IO_H_
