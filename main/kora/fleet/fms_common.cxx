/*
 * Stateless helpers: sum checks, BCD conversions, hex dumps for the debug log, and a clamp of
 * terminal-written settings that walks kCorrections in order, so a new clamp is a new table row
 * rather than code in the function.
 */
#include "main/kora/fleet/fms_common.h"

#include <cstdio>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"

namespace {
constexpr unsigned kHexLineBytes = 16;
constexpr int kMaxBcdDigits = 8;

// One clamp: the setting, when it is out of range, and its new value.
struct Correction {
  // Returns the setting's address inside either struct, so one table row can name a DSM or a DVR
  // field.
  uint8_t* (*field)(CalibDsm&, CalibDvr&);
  bool (*outOfRange)(uint8_t);
  uint8_t value;
};

bool Above3(uint8_t v) { return v > 3; }
bool Zero(uint8_t v) { return v == 0; }
bool ZeroOrAbove4(uint8_t v) { return v == 0 || v > 4; }
bool Above10(uint8_t v) { return v > 10; }

#define KORA_DSM_FIELD(member) [](CalibDsm& dsm, CalibDvr&) -> uint8_t* { return &dsm.member; }
#define KORA_DVR_FIELD(member) [](CalibDsm&, CalibDvr& dvr) -> uint8_t* { return &dvr.member; }

// In the order they are applied.
const Correction kCorrections[] = {
    {KORA_DSM_FIELD(Drowsiness.WarningSound), Above3, 1},
    {KORA_DSM_FIELD(Drowsiness.Sensitivity), Zero, 2},
    {KORA_DSM_FIELD(Distraction.WarningSound), Above3, 1},
    {KORA_DSM_FIELD(Distraction.Sensitivity), Zero, 2},
    {KORA_DSM_FIELD(Phone.WarningSound), Above3, 1},
    {KORA_DSM_FIELD(Phone.Sensitivity), Zero, 2},
    {KORA_DSM_FIELD(Smoking.WarningSound), Above3, 1},
    {KORA_DSM_FIELD(Smoking.Sensitivity), Zero, 2},
    {KORA_DSM_FIELD(Yawning.WarningSound), Above3, 1},
    {KORA_DSM_FIELD(Yawning.Sensitivity), Zero, 2},
    {KORA_DSM_FIELD(SoundLevel), ZeroOrAbove4, 4},
    {KORA_DVR_FIELD(GSensorSensitivity), Zero, 3},
    {KORA_DVR_FIELD(RecordRatio), Above10, 3},
};

#undef KORA_DSM_FIELD
#undef KORA_DVR_FIELD
}  // namespace

uint16_t crc16(const char* data, int len) {
  // A null pointer gets the same 0xFFFF as an empty input.
  if (data == nullptr || len < 1) return 0xFFFF;
  return bytecodec::Crc16CcittFalse(data, static_cast<size_t>(len));
}

int Fletcher16(const unsigned char* data, int len) {
  if (data == nullptr || len < 1) return 0;
  uint8_t sum1 = 0;
  uint8_t sum2 = 0;
  for (int i = 0; i < len; ++i) {
    // Both sums wrap at 256 through the casts: for "ab" sum1 goes 0x61, 0xC3 and sum2 0x61, 0x24,
    // giving 0x24C3.
    sum1 = static_cast<uint8_t>(sum1 + data[i]);
    sum2 = static_cast<uint8_t>(sum2 + sum1);
  }
  return (sum2 << 8) | sum1;
}

// Example: 0x45 gives 45, and DecimalToBCD(59) gives 0x59 (89).
int BCDToDecimal(unsigned char b) { return (b >> 4) * 10 + (b & 0x0F); }

int DecimalToBCD(int v) { return (v / 10) * 16 + v % 10; }

int BinaryToBCD(int v) {
  if (v < 1) return 0;
  unsigned result = 0;
  for (int digit = 0; digit < kMaxBcdDigits && v > 0; ++digit) {
    // Each decimal digit lands in its own nibble: 1234 gives 0x1234, and 123456789 stops after
    // eight digits at 0x23456789.
    result |= static_cast<unsigned>(v % 10) << (4 * digit);
    v /= 10;
  }
  return static_cast<int>(result);
}

std::vector<std::string> HexDumpLines(const void* data, unsigned len) {
  std::vector<std::string> lines;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // A null pointer or a zero length gives no lines.
  if (bytes == nullptr) return lines;
  for (unsigned start = 0; start < len; start += kHexLineBytes) {
    std::string hex;
    std::string text;
    for (unsigned i = 0; i < kHexLineBytes; ++i) {
      // Past the end, three spaces a byte keep the text column aligned: 20 bytes give one full
      // line, then 4 bytes and 12 blank cells.
      if (start + i >= len) {
        hex += "   ";
        continue;
      }
      const uint8_t byte = bytes[start + i];
      char cell[4];
      std::snprintf(cell, sizeof(cell), "%02X ", byte);
      hex += cell;
      text += (byte >= 32 && byte <= 126) ? static_cast<char>(byte) : '.';
    }
    lines.push_back(hex + "|  " + text + " ");
  }
  return lines;
}

void hex_print(const void* data, unsigned len) {
  for (const std::string& line : HexDumpLines(data, len)) {
    DeviceDebug::Print(DeviceDebug::White, "%s%s\n", line.c_str(), "");
  }
}

void hex_dump(const void* data, unsigned len) { hex_print(data, len); }

int BasicInputCorrection(CalibDsm* dsm, CalibDvr* dvr, const char* source) {
  // With a null struct nothing is changed and 0 is returned.
  if (dsm == nullptr || dvr == nullptr) return 0;
  int corrected = 0;
  for (const Correction& correction : kCorrections) {
    uint8_t* field = correction.field(*dsm, *dvr);
    if (!correction.outOfRange(*field)) continue;
    *field = correction.value;
    ++corrected;
    // __LINE__ is this print's own line, the same for every correction; only the source name
    // differs.
    DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] occurred%s\n", source, __LINE__, "");
  }
  return corrected;
}
