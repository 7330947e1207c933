// RecordMessageQueue: the recorder's bounded message FIFO. Any thread puts
// a message; the recorder thread takes one a turn. The queue has its own
// mutex (a sender never waits for the recorder's turn) and, once closed at
// shut-down, refuses every put and gives nothing: a sender racing the
// shut-down finds a closed queue, never a deleted one.
#ifndef MAIN_KORA_RECORD_RECORD_MESSAGE_QUEUE_H_
#define MAIN_KORA_RECORD_RECORD_MESSAGE_QUEUE_H_

#include <cstddef>
#include <deque>
#include <mutex>

#include "main/kora/record/record_message.h"

class RecordMessageQueue {
 public:
  explicit RecordMessageQueue(size_t capacity) : mCapacity(capacity) {}

  RecordMessageQueue(const RecordMessageQueue&) = delete;
  RecordMessageQueue& operator=(const RecordMessageQueue&) = delete;

  // Appends `message` while the queue is open and holds fewer than its
  // capacity; false otherwise.
  bool Put(const __record_msg_type& message);
  // The oldest message into `message`; false when none (or closed).
  bool Take(__record_msg_type& message);
  bool Empty() const;
  // Drops what is queued and refuses every later put.
  void Close();

 private:
  const size_t mCapacity;
  mutable std::mutex mMutex;
  std::deque<__record_msg_type> mMessages;  // mMutex
  bool mClosed = false;                     // mMutex
};

#endif  // MAIN_KORA_RECORD_RECORD_MESSAGE_QUEUE_H_
