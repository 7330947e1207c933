/*
 * Maps KS X 1001 byte pairs to 16-bit codes through tabksc5601, and converts byte strings one or
 * two bytes at a time, with each byte below 0x80 kept as its own code.
 */
#include "main/kora/display/ksc5601.h"

namespace {
constexpr unsigned char kFirst = 0xA1;
constexpr unsigned char kLastLead = 0xFD;
constexpr unsigned char kLastTrail = 0xFE;
constexpr int kRowLength = 94;
}  // namespace

unsigned short convert_char_ksc5601_to_ucs2(unsigned char lead, unsigned char trail) {
  if (lead < kFirst || lead > kLastLead || trail < kFirst || trail > kLastTrail) return 0;
  // The row is lead - 0xA1 and the column is trail - 0xA1. For example, lead 0xA2 with trail 0xA3
  // gives 1 * 94 + 2 = 96. The largest pair, 0xFD with 0xFE, gives 92 * 94 + 93 = 8741, which is
  // the table's last entry.
  const int entry = tabksc5601[(lead - kFirst) * kRowLength + (trail - kFirst)];
  return entry < 0 ? 0 : static_cast<unsigned short>(entry);
}

int convertMultibyteToUnicodeString(const unsigned char* source, int length, unsigned short* destination,
                                    int capacity) {
  // One slot is always kept for the final 0, so a capacity of 1 writes only that 0 and returns 0.
  if (destination == nullptr || capacity < 1) return 0;
  int count = 0;
  int i = 0;
  while (source != nullptr && i < length && source[i] != 0 && count < capacity - 1) {
    const unsigned char lead = source[i];
    if (lead < 0x80) {
      destination[count++] = lead;
      ++i;
      continue;
    }
    // A lead byte in the last position of `length` has no trail byte to pair with, so conversion
    // stops before it.
    if (i + 1 >= length) break;  // the trail byte is missing
    const unsigned char trail = source[i + 1];
    destination[count++] = trail >= 0x80 ? convert_char_ksc5601_to_ucs2(lead, trail) : trail;
    i += 2;
  }
  destination[count] = 0;
  return count;
}
