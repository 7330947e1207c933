/*
 * Keeps one list entry per client thread, each owning its socket. Start joins the finished
 * entries, then launches a thread only while fewer than the limit are still serving. Each thread
 * runs `serve`, then under the mutex closes its socket, marks itself finished and notifies, which
 * wakes WaitForRoom. Stop marks the object stopped, shuts down the live sockets, moves the list
 * out and joins outside the lock.
 */
#include "interlock/interlock_client_threads.h"

#include <sys/socket.h>

#include <vector>

// Counts the entries not yet marked finished; the caller must hold mMutex. Running, by contrast,
// also counts finished entries waiting to be joined.
int InterlockClientThreads::ActiveLocked() const {
  int active = 0;
  for (const Client& client : mClients) active += client.finished ? 0 : 1;
  return active;
}

int InterlockClientThreads::Running() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<int>(mClients.size());
}

int InterlockClientThreads::Serving() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return ActiveLocked();
}

// The joins run after unlocking, so client threads that need mMutex to mark themselves finished
// are not held up by them.
void InterlockClientThreads::ReapLocked(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done;
  for (auto it = mClients.begin(); it != mClients.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    done.push_back(std::move(it->thread));
    // Erasing from a std::list leaves the other nodes where they are. Each running thread relies
    // on this, because it keeps a reference to its own entry.
    it = mClients.erase(it);
  }
  lock.unlock();
  for (std::thread& thread : done) thread.join();
  lock.lock();
}

bool InterlockClientThreads::WaitForRoom(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mMutex);
  // The predicate guards against spurious wakeups. After the bound runs out, the return value
  // repeats the check.
  mChanged.wait_for(lock, bound, [this] { return mStopped || ActiveLocked() < mLimit; });
  return !mStopped && ActiveLocked() < mLimit;
}

bool InterlockClientThreads::Start(std::unique_ptr<InterlockSock> client, std::function<void(InterlockSock*)> serve) {
  std::unique_lock<std::mutex> lock(mMutex);
  ReapLocked(lock);
  if (mStopped || ActiveLocked() >= mLimit) return false;
  mClients.emplace_back();
  Client& entry = mClients.back();
  entry.sock = std::move(client);
  InterlockSock* sock = entry.sock.get();
  // Capturing `entry` by reference is valid because list nodes never move. An entry is erased only
  // after it is finished, or its node is moved whole into Stop's local list.
  entry.thread = std::thread([this, sock, serve = std::move(serve), &entry] {
    serve(sock);
    std::lock_guard<std::mutex> guard(mMutex);
    // The connection closes here, not when the thread is joined.
    entry.sock->Close();
    entry.finished = true;
    mChanged.notify_all();
  });
  return true;
}

void InterlockClientThreads::Stop() {
  std::list<Client> clients;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopped = true;
    for (Client& client : mClients) {
      // Shutting the socket down makes a thread blocked in recv return, so the joins below can
      // end. Finished entries are skipped because their sockets are already closed.
      if (!client.finished && client.sock->GetSock() >= 0) shutdown(client.sock->GetSock(), SHUT_RDWR);
    }
    clients.swap(mClients);
    mChanged.notify_all();
  }
  for (Client& client : clients) {
    if (client.thread.joinable()) client.thread.join();
  }
}
