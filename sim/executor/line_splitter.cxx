/*
 * Feed keeps the unfinished line in mPending between calls, so a line split across two reads comes
 * out whole. Finish flushes it and resets the state.
 */
#include "sim/executor/line_splitter.h"

void LineSplitter::Feed(const char* data, size_t length, std::vector<std::string>* lines) {
  for (size_t i = 0; i < length; ++i) {
    const char c = data[i];
    if (c == '\n') {
      // With a limit of 4, "abcd\n" gives "abcd" at the cut and no empty line after it.
      if (!(mPending.empty() && mCutAtLimit)) lines->push_back(mPending);
      mPending.clear();
      mCutAtLimit = false;
      continue;
    }
    mCutAtLimit = false;
    if (c == '\0') continue;
    mPending += c;
    if (mPending.size() == mMaxLine) {
      lines->push_back(mPending);
      mPending.clear();
      mCutAtLimit = true;
    }
  }
}

void LineSplitter::Finish(std::vector<std::string>* lines) {
  if (!mPending.empty()) lines->push_back(mPending);
  mPending.clear();
  mCutAtLimit = false;
}
