// A standard mutex (std::mutex, std::recursive_timed_mutex ...) with a name,
// locked and unlocked like the mutex it derives from.
#ifndef MAIN_KORA_C11_MUTEX_H_
#define MAIN_KORA_C11_MUTEX_H_

#include <string>
#include <utility>

template <typename T>
class C11Mutex : public T {
 public:
  explicit C11Mutex(std::string name = std::string()) : mName(std::move(name)) {}
  virtual ~C11Mutex() = default;

  C11Mutex(const C11Mutex&) = delete;
  C11Mutex& operator=(const C11Mutex&) = delete;

  const std::string& GetName() const { return mName; }

 private:
  std::string mName;
};

#endif  // MAIN_KORA_C11_MUTEX_H_
