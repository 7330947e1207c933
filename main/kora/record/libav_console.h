// LibavConsole: FFmpeg's log lines on kora7's console, each written whole.
// FFmpeg builds many lines from several log calls (av_dump_format writes
// "  Stream #0:0", then ": Video: h264 ...", then the rest), and its own
// callback writes each piece to standard error as it comes. A line another
// thread prints between two pieces then lands inside FFmpeg's line, and
// neither reads right afterwards, on the terminal or to a reader of the
// console's log. This callback holds each thread's pieces until the line's
// newline and writes the line with one call.
#ifndef MAIN_KORA_RECORD_LIBAV_CONSOLE_H_
#define MAIN_KORA_RECORD_LIBAV_CONSOLE_H_

#include <cstddef>

class LibavConsole {
 public:
  // A line that grows past this without its newline is written as it stands.
  static constexpr size_t kLongestLine = 4096;

  // Makes it FFmpeg's log callback, for the whole process; lines go to
  // standard error (file descriptor 2), as FFmpeg's own would.
  static void Install();

  LibavConsole() = delete;
};

#endif  // MAIN_KORA_RECORD_LIBAV_CONSOLE_H_
