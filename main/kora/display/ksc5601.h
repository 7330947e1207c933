// Korean text in the KS X 1001 (EUC-KR) encoding to 16-bit Unicode codes,
// for the overlay's text output (drivers' names are stored that way).
#ifndef MAIN_KORA_DISPLAY_KSC5601_H_
#define MAIN_KORA_DISPLAY_KSC5601_H_

#include <cstdint>

// KS X 1001 to Unicode: 93 rows (lead bytes 0xA1..0xFD) of 94 characters
// (trail bytes 0xA1..0xFE), row by row; -1 marks a position without a
// character. Generated at build time from Python's EUC-KR codec.
constexpr int ksc5601max = 8742;
extern const int32_t tabksc5601[ksc5601max];

// The code of one character; 0 when the pair is outside the table or has no
// character.
unsigned short convert_char_ksc5601_to_ucs2(unsigned char lead, unsigned char trail);

// Converts `source` up to a NUL byte, `length` bytes or `capacity` - 1 codes,
// whichever comes first, into `destination`, which always ends with a 0
// code (nothing is written when capacity < 1). A byte below 0x80 is its own
// code. A byte of 0x80 or above takes the next one too: a trail byte of 0x80
// or above gives the table's character (0 when it has none, which ends the
// text at output), a trail byte below 0x80 gives that byte. A lead byte
// without its trail byte ends the text. Returns the number of codes before
// the final 0.
int convertMultibyteToUnicodeString(const unsigned char* source, int length, unsigned short* destination,
                                    int capacity);

#endif  // MAIN_KORA_DISPLAY_KSC5601_H_
