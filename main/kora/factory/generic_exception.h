// GenericException: the error of the factory packet codec, a message
// formatted printf-style when it is thrown.
#ifndef MAIN_KORA_FACTORY_GENERIC_EXCEPTION_H_
#define MAIN_KORA_FACTORY_GENERIC_EXCEPTION_H_

#include <exception>

class GenericException : public std::exception {
 public:
  // Longer messages are cut to this many characters.
  static constexpr int kMaxMessage = 512;

  explicit GenericException(const char* format, ...) __attribute__((format(printf, 2, 3)));

  const char* what() const noexcept override { return mMessage; }

 private:
  char mMessage[kMaxMessage + 1];
};

#endif  // MAIN_KORA_FACTORY_GENERIC_EXCEPTION_H_
