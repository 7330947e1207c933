// The client threads of the daemon's server: at most a fixed number at
// once, each serving one connection; finished ones are joined when the next
// starts, the rest at Stop, which first shuts their connections down so that
// no receive keeps them.
#ifndef INTERLOCK_INTERLOCK_CLIENT_THREADS_H_
#define INTERLOCK_INTERLOCK_CLIENT_THREADS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "interlock/common/interlock_sock.h"

class InterlockClientThreads {
 public:
  explicit InterlockClientThreads(int limit) : mLimit(limit) {}
  ~InterlockClientThreads() { Stop(); }
  InterlockClientThreads(const InterlockClientThreads&) = delete;
  InterlockClientThreads& operator=(const InterlockClientThreads&) = delete;

  // Waits up to `bound` for a free place; whether there is one (false also
  // once stopped).
  bool WaitForRoom(std::chrono::milliseconds bound);
  // Serves `client` on a thread of its own with `serve`; false (the client
  // closed) when stopped or full.
  bool Start(std::unique_ptr<InterlockSock> client, std::function<void(InterlockSock*)> serve);
  // Shuts every connection down and joins every thread.
  void Stop();
  // Threads not yet joined (finished ones included until the next Start).
  int Running() const;
  // Threads still serving their connection.
  int Serving() const;

 private:
  struct Client {
    std::unique_ptr<InterlockSock> sock;
    std::thread thread;
    bool finished = false;
  };
  // Joins the finished threads; called with the lock held, joins outside it.
  void ReapLocked(std::unique_lock<std::mutex>& lock);
  int ActiveLocked() const;

  const int mLimit;
  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  std::list<Client> mClients;
  bool mStopped = false;
};

#endif  // INTERLOCK_INTERLOCK_CLIENT_THREADS_H_
