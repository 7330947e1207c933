// Polls a condition until it holds or a bound runs out: the one way tests
// wait for something another thread or process does. The bound defaults to
// WaitBound(), generous for a loaded two-core machine; a wait that succeeds
// returns as soon as the condition holds, so the bound costs nothing when
// all is well.
#ifndef TESTS_SUPPORT_WAIT_UNTIL_H_
#define TESTS_SUPPORT_WAIT_UNTIL_H_

#include <chrono>
#include <thread>

#include "tests/support/wait_bound.h"

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds bound = WaitBound(),
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

#endif  // TESTS_SUPPORT_WAIT_UNTIL_H_
