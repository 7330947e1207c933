// Redirects standard output (or another descriptor, such as standard error)
// into a temporary file while it lives, so a test can read exactly what was
// printed to the console.
#ifndef TESTS_SUPPORT_STDOUT_CAPTURE_H_
#define TESTS_SUPPORT_STDOUT_CAPTURE_H_

#include <string>

class StdoutCapture {
 public:
  explicit StdoutCapture(int fd = 1);
  ~StdoutCapture();

  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Everything printed since the capture began.
  std::string Text() const;

 private:
  int mFd;
  int mSaved = -1;
  int mFile = -1;
};

#endif  // TESTS_SUPPORT_STDOUT_CAPTURE_H_
