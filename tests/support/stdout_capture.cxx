/*
 * Points a descriptor at an unlinked temporary file while the object lives and puts the saved
 * descriptor back on destruction. Text rereads that file from its start.
 */
#include "tests/support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

StdoutCapture::StdoutCapture(int fd) : mFd(fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  char path[] = "/tmp/kora7-stdout.XXXXXX";
  mFile = mkstemp(path);
  if (mFile < 0) std::abort();
  unlink(path);
  mSaved = dup(mFd);
  dup2(mFile, mFd);
}

StdoutCapture::~StdoutCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(mSaved, mFd);
  close(mSaved);
  close(mFile);
}

std::string StdoutCapture::Text() const {
  std::fflush(stdout);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  ssize_t n;
  // pread leaves the file position alone, so later writes still append after what was read.
  while ((n = pread(mFile, buffer, sizeof(buffer), offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}
