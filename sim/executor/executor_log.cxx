/*
 * Appends escaped records to the executor log, one per call: the file is opened, the whole record
 * is written with one write, and the file is closed again.
 */
#include "sim/executor/executor_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

constexpr char ExecutorLog::kPath[];

bool ExecutorLog::Append(const std::string& line) const {
  const int fd = open(mPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string record = Escape(line) + "\n";
  const bool written = write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  return close(fd) == 0 && written;
}

std::string ExecutorLog::Escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      case '\\': escaped += "\\\\"; break;
      default:
        // Other control bytes and DEL become \xNN, e.g. 0x1b gives \x1b; bytes from 0x80 up pass
        // as they are.
        if (c < 0x20 || c == 0x7f) {
          char code[8];
          std::snprintf(code, sizeof(code), "\\x%02x", c);
          escaped += code;
        } else {
          escaped += static_cast<char>(c);
        }
    }
  }
  return escaped;
}
