// Runs `body` on a thread of its own with the given name and waits for it
// (log lines carry the name of the thread that writes them).
#ifndef TESTS_SUPPORT_NAMED_THREAD_H_
#define TESTS_SUPPORT_NAMED_THREAD_H_

#include <pthread.h>

#include <thread>

template <typename Body>
void OnNamedThread(const char* name, Body body) {
  std::thread thread([&] {
    pthread_setname_np(pthread_self(), name);
    body();
  });
  thread.join();
}

#endif  // TESTS_SUPPORT_NAMED_THREAD_H_
