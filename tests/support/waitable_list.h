// A list that the code under test appends to from its own threads while the
// test reads it and waits for it to grow.
#ifndef TESTS_SUPPORT_WAITABLE_LIST_H_
#define TESTS_SUPPORT_WAITABLE_LIST_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/wait_bound.h"

template <typename T>
class WaitableList {
 public:
  void Add(T item) {
    std::lock_guard<std::mutex> lock(mMutex);
    mItems.push_back(std::move(item));
    mChanged.notify_all();
  }
  // Everything added so far.
  std::vector<T> Items() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mItems;
  }
  // What was added since the last Take.
  std::vector<T> Take() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<T> taken;
    taken.swap(mItems);
    return taken;
  }
  // Waits at most `bound` until the list holds `count` items.
  bool WaitForCount(size_t count, std::chrono::milliseconds bound = WaitBound()) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, bound, [&] { return mItems.size() >= count; });
  }

 private:
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<T> mItems;
};

#endif  // TESTS_SUPPORT_WAITABLE_LIST_H_
