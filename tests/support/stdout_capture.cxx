#include "tests/support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

StdoutCapture::StdoutCapture() {
  std::fflush(stdout);
  char path[] = "/tmp/kora7-stdout.XXXXXX";
  mFile = mkstemp(path);
  if (mFile < 0) std::abort();
  unlink(path);
  mSaved = dup(STDOUT_FILENO);
  dup2(mFile, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  dup2(mSaved, STDOUT_FILENO);
  close(mSaved);
  close(mFile);
}

std::string StdoutCapture::Text() const {
  std::fflush(stdout);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  while ((n = pread(mFile, buffer, sizeof(buffer), offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}
