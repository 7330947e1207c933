// Mutex: a pthread mutex with default attributes, for the wrapper's
// process-wide lists. Autolock holds it for a scope.
#ifndef DBUS_MUTEX_H_
#define DBUS_MUTEX_H_

#include <pthread.h>

class Mutex {
 public:
  Mutex() = default;
  ~Mutex() { pthread_mutex_destroy(&mMutex); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() { pthread_mutex_lock(&mMutex); }
  void UnLock() { pthread_mutex_unlock(&mMutex); }

  class Autolock {
   public:
    explicit Autolock(Mutex& mutex) : mMutex(mutex) { mMutex.Lock(); }
    ~Autolock() { mMutex.UnLock(); }
    Autolock(const Autolock&) = delete;
    Autolock& operator=(const Autolock&) = delete;

   private:
    Mutex& mMutex;
  };

 private:
  pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
};

#endif  // DBUS_MUTEX_H_
