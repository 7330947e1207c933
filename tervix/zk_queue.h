// The media library's locked FIFO: every call takes the queue's mutex, so
// producers on other threads may push while one consumer pops.
#ifndef TERVIX_ZK_QUEUE_H_
#define TERVIX_ZK_QUEUE_H_

#include <cstddef>
#include <mutex>
#include <queue>
#include <utility>

namespace tervix {

template <typename T>
class ZKQueue {
 public:
  void Push(T value) {
    std::lock_guard<std::mutex> lock(mMutex);
    mQueue.push(std::move(value));
  }
  // Moves the oldest element into *out; false when empty.
  bool Pop(T* out) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueue.empty()) return false;
    *out = std::move(mQueue.front());
    mQueue.pop();
    return true;
  }
  bool Empty() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.empty();
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.size();
  }
  // Copies of the oldest and newest element; the queue must not be empty.
  T Front() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.front();
  }
  T Back() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mQueue.back();
  }

 private:
  mutable std::mutex mMutex;
  std::queue<T> mQueue;
};

}  // namespace tervix

#endif  // TERVIX_ZK_QUEUE_H_
