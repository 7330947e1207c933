// The small byte and settings helpers every fleet back-end shares: the CRC
// of the GPS tracker packets, the Geotab 16-bit sum check, packed BCD for
// time fields, hex dumps for logs and the clamp of settings a fleet terminal
// wrote. The FMS link's own 8-bit sum check is FMSManager's (fms_frames).
#ifndef MAIN_KORA_FLEET_FMS_COMMON_H_
#define MAIN_KORA_FLEET_FMS_COMMON_H_

#include <cstdint>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf.h"

// CRC-16/CCITT-FALSE (0x1021, init 0xFFFF, not reflected, no final xor) of
// `len` bytes; 0xFFFF for an empty (or negative) length. Senders store it
// little-endian after the frame.
uint16_t crc16(const char* data, int len);

// Two running sums kept modulo 256 (not the textbook 255): sum1 in the low
// byte, sum2 in the high byte ("abc" -> 0x4A26); 0 for a length below 1.
int Fletcher16(const unsigned char* data, int len);

// (b >> 4) * 10 + (b & 0x0F).
int BCDToDecimal(unsigned char b);
// (v / 10) * 16 + v % 10, for 0..99.
int DecimalToBCD(int v);
// Packed BCD of a non-negative value, the least significant digit in the
// lowest nibble, at most eight digits (higher ones are dropped); values
// below 1 give 0.
int BinaryToBCD(int v);

// The lines of a hex dump: 16 bytes a line as "%02X ", then "|  " and the
// printable characters of the line (32..126, others '.') and " "; a short
// last line is padded to the column of the text part.
std::vector<std::string> HexDumpLines(const void* data, unsigned len);
// Logs those lines. The two names are one function.
void hex_print(const void* data, unsigned len);
void hex_dump(const void* data, unsigned len);

// Clamps the warning and recording settings a fleet terminal wrote into
// their ranges (out-of-range sounds, zero sensitivities, sound level, G-sensor
// sensitivity, record ratio); each correction is logged. Returns the number
// of corrections. `source` names the caller's source in the log lines.
int BasicInputCorrection(CalibDsm* dsm, CalibDvr* dvr, const char* source = "fms_common.cxx");

#endif  // MAIN_KORA_FLEET_FMS_COMMON_H_
