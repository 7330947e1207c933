// Drivers' names reach the overlay as EUC-KR bytes from the face-ID store
// and the network: the conversion must stay inside its input and output.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "main/kora/display/ksc5601.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the output capacity (0..63).
  const int capacity = data[0] % 64;
  std::unique_ptr<unsigned char[]> source(new unsigned char[size - 1 > 0 ? size - 1 : 1]);
  for (size_t i = 1; i < size; ++i) source[i - 1] = data[i];
  std::vector<unsigned short> codes(static_cast<size_t>(capacity > 0 ? capacity : 1));
  const int count =
      convertMultibyteToUnicodeString(source.get(), static_cast<int>(size - 1), codes.data(), capacity);
  if (capacity > 0 && (count < 0 || count >= capacity || codes[static_cast<size_t>(count)] != 0)) __builtin_trap();
  if (size >= 3) convert_char_ksc5601_to_ucs2(data[1], data[2]);
  return 0;
}
