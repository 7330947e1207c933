// sim_ovidra: what the box's network manager starts as /kora7/bin/ovidra
// (and, while the live media server is not built, as /kora7/bin/vistra).
// It serves nothing: it appends "<name> started <pid>" to
// <root>/.board/servers.log (KORA7_ROOT), so the board's account and the
// tests see each start, and stays until it is killed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int /*argc*/, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  const std::string name = slash != nullptr ? slash + 1 : argv[0];
  const char* root = std::getenv("KORA7_ROOT");
  if (root != nullptr && root[0] != '\0') {
    const std::string path = std::string(root) + "/.board/servers.log";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string line = name + " started " + std::to_string(getpid()) + "\n";
      const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
      close(fd);
      if (!written) return 1;
    }
  }
  for (;;) pause();
}
