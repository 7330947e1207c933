// Cuts a command's output stream into lines for the command queue: line
// ends are dropped, a line longer than the limit goes in pieces of the
// limit, NUL bytes are left out (a message text ends at its NUL), and a last
// line without a line end still counts.
#ifndef SIM_EXECUTOR_LINE_SPLITTER_H_
#define SIM_EXECUTOR_LINE_SPLITTER_H_

#include <cstddef>
#include <string>
#include <vector>

class LineSplitter {
 public:
  explicit LineSplitter(size_t maxLine) : mMaxLine(maxLine > 0 ? maxLine : 1) {}

  // Appends the lines completed by `data` to `lines`.
  void Feed(const char* data, size_t length, std::vector<std::string>* lines);
  // Appends the unfinished last line, if any.
  void Finish(std::vector<std::string>* lines);

 private:
  size_t mMaxLine;
  std::string mPending;
  // The last line went out because it reached the limit: a line end right
  // after it ends that line instead of making an empty one.
  bool mCutAtLimit = false;
};

#endif  // SIM_EXECUTOR_LINE_SPLITTER_H_
