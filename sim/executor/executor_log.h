// <root>/.board/executor.log: one line per request (verdict, want-output,
// exit status, text) and one per simulated tool call. Lines are written
// with one append each, so the executor and its tools never interleave;
// control characters in a text are escaped so each record stays one line.
#ifndef SIM_EXECUTOR_EXECUTOR_LOG_H_
#define SIM_EXECUTOR_EXECUTOR_LOG_H_

#include <string>

class ExecutorLog {
 public:
  static constexpr char kPath[] = "/.board/executor.log";

  explicit ExecutorLog(const std::string& root) : mPath(root + kPath) {}

  bool Append(const std::string& line) const;
  // `text` with \n, \r, \t and other control characters escaped.
  static std::string Escape(const std::string& text);

  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

#endif  // SIM_EXECUTOR_EXECUTOR_LOG_H_
