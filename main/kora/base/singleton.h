// Lazily created process-wide objects. Instance() builds the object on first
// use under a mutex of its own; it lives until shut-down (or a test) destroys
// it with Destroy(), after which a later Instance() builds a new one.
#ifndef MAIN_KORA_SINGLETON_H_
#define MAIN_KORA_SINGLETON_H_

#include <mutex>

template <typename T>
class Singleton {
 public:
  static T* Instance() {
    std::lock_guard<std::mutex> lock(sMutex_);
    if (sInstance_ == nullptr) sInstance_ = new T();
    return sInstance_;
  }

  // The object when it exists; never creates it.
  static T* Peek() {
    std::lock_guard<std::mutex> lock(sMutex_);
    return sInstance_;
  }

  // Deletes the object (outside the mutex, so its destructor may join threads
  // that still call Instance()) and then clears the pointer.
  static void Destroy() {
    T* object = Peek();
    if (object == nullptr) return;
    delete object;
    std::lock_guard<std::mutex> lock(sMutex_);
    if (sInstance_ == object) sInstance_ = nullptr;
  }

  // Clears the pointer without deleting: for objects that must outlive every
  // thread that may still reach them (the object stays allocated).
  static T* Release() {
    std::lock_guard<std::mutex> lock(sMutex_);
    T* object = sInstance_;
    sInstance_ = nullptr;
    return object;
  }

  // Makes `object` the instance when there is none (a test's object built
  // with other constructor arguments); false, and nothing changed, when one
  // exists. Destroy deletes it like any other.
  static bool Adopt(T* object) {
    std::lock_guard<std::mutex> lock(sMutex_);
    if (sInstance_ != nullptr) return false;
    sInstance_ = object;
    return true;
  }

  static std::mutex& Mutex() { return sMutex_; }

 private:
  static T* sInstance_;
  static std::mutex sMutex_;
};

template <typename T>
T* Singleton<T>::sInstance_ = nullptr;
template <typename T>
std::mutex Singleton<T>::sMutex_;

#endif  // MAIN_KORA_SINGLETON_H_
