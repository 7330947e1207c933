// The house's bounded text copy: copies at most size - 1 characters and
// always terminates. Used for every fixed-size text field.
#ifndef MAIN_KORA_TEXT_COPY_H_
#define MAIN_KORA_TEXT_COPY_H_

#include <cstddef>
#include <cstring>

// Copies `source` (null counts as empty) into `dest` of `size` bytes; returns
// the number of characters copied. Nothing is written when size is 0.
inline size_t CopyText(char* dest, size_t size, const char* source) {
  if (dest == nullptr || size == 0) return 0;
  const size_t length = source == nullptr ? 0 : strnlen(source, size - 1);
  if (length > 0) std::memmove(dest, source, length);
  dest[length] = '\0';
  return length;
}

template <size_t N>
inline size_t CopyText(char (&dest)[N], const char* source) {
  return CopyText(dest, N, source);
}

// Copies a field of `fieldSize` bytes that may lack its terminator into
// `dest` of `size` bytes, terminated.
inline size_t CopyField(char* dest, size_t size, const char* field, size_t fieldSize) {
  if (dest == nullptr || size == 0) return 0;
  size_t length = field == nullptr ? 0 : strnlen(field, fieldSize);
  if (length > size - 1) length = size - 1;
  if (length > 0) std::memmove(dest, field, length);
  dest[length] = '\0';
  return length;
}

#endif  // MAIN_KORA_TEXT_COPY_H_
