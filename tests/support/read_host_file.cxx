#include "tests/support/read_host_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "main/kora/base/unique_fd.h"

std::string ReadHostFile(const std::string& path) {
  // Plain reads into the string: tests read a board's files many times a
  // second while it runs, and a stream's buffers cost more than the read.
  std::string content;
  UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return content;
  char chunk[16384];
  for (;;) {
    const ssize_t count = read(file.get(), chunk, sizeof(chunk));
    if (count > 0) {
      content.append(chunk, static_cast<size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      return content;
    }
  }
}
