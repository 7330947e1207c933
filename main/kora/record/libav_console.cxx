#include "main/kora/record/libav_console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace {

// One call to write(2) per line where the descriptor takes it whole (a
// pipe takes up to PIPE_BUF bytes at once); the rest follows on a short write.
void WriteLine(const std::string& line) {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to tell it
    done += static_cast<size_t>(written);
  }
}

void Callback(void* context, int level, const char* format, va_list args) {
  if (level > av_log_get_level()) return;
  // FFmpeg formats a line's pieces one call at a time; each thread builds
  // its own line, and the context's "[mp4 @ 0x...] " opens a new one only.
  thread_local std::string pending;
  thread_local int printPrefix = 1;
  char piece[1024];
  av_log_format_line2(context, level, format, args, piece, sizeof(piece), &printPrefix);
  pending += piece;
  if (pending.empty()) return;
  if (pending.back() != '\n' && pending.size() < LibavConsole::kLongestLine) return;
  WriteLine(pending);
  pending.clear();
}

}  // namespace

void LibavConsole::Install() { av_log_set_callback(&Callback); }
