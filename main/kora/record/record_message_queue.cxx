/*
 * Implements the recorder's bounded message FIFO on a deque. Every operation takes the queue's own
 * mutex, so Put from any thread and Take from the recorder thread never interleave.
 */
#include "main/kora/record/record_message_queue.h"

bool RecordMessageQueue::Put(const __record_msg_type& message) {
  std::lock_guard<std::mutex> lock(mMutex);
  // A closed queue, or one holding `mCapacity` messages (10 for the recorder), refuses the message
  // and the sender sees false.
  if (mClosed || mMessages.size() >= mCapacity) return false;
  mMessages.push_back(message);
  return true;
}

bool RecordMessageQueue::Take(__record_msg_type& message) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mMessages.empty()) return false;
  message = mMessages.front();
  mMessages.pop_front();
  return true;
}

bool RecordMessageQueue::Empty() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMessages.empty();
}

void RecordMessageQueue::Close() {
  std::lock_guard<std::mutex> lock(mMutex);
  mClosed = true;
  mMessages.clear();
}
