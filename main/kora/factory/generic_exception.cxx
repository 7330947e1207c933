/*
 * Formats the message once, at construction, into the fixed buffer; vsnprintf cuts longer text and
 * terminates it, and a null format leaves it empty.
 */
#include "main/kora/factory/generic_exception.h"

#include <cstdarg>
#include <cstdio>

GenericException::GenericException(const char* format, ...) {
  mMessage[0] = '\0';
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(mMessage, sizeof(mMessage), format, args);
  va_end(args);
}
