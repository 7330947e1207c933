// The 796-byte configuration record the smartphone app and the PC tool read
// (Read_Conf) and write (Write_Conf) on the legacy interlock server. One
// table of its named fields (record offset and width, kind, the calib_conf
// field behind it, label) drives reading, checking, writing and showing the
// record. Numbers of four bytes are big-endian. Bytes the table does not
// name are the caller's: they keep what the app last wrote.
#ifndef MAIN_KORA_NET_INTERLOCK_CONF_RECORD_H_
#define MAIN_KORA_NET_INTERLOCK_CONF_RECORD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "main/kora/config/calib_conf.h"

class InterlockConfRecord {
 public:
  static constexpr size_t kSize = 796;
  using Bytes = std::array<uint8_t, kSize>;
  // What a set FTP password reads as; written back, it keeps the stored one.
  static constexpr char kMaskedPassword[] = "********";

  enum class Kind : uint8_t {
    Byte,      // one byte: the setting's low byte (settings wider than a byte read capped at 255)
    Flag,      // one byte 0 or 1 of a bool setting; other values are refused
    Inverted,  // one byte 0 or 1, the opposite of the setting
    Number,    // u32 of a 32-bit setting, at most kMaxNumber
    Port,      // u32 of a 32-bit setting, at most 65535
    Text,      // NUL-padded text, cut to its field and terminated when stored
    Secret,    // as Text, read as kMaskedPassword when set
    Fixed,     // one byte with the same value in every reply; never stored
    Year,      // u32 of the manual time; the current local time in a reply
    TimePart,  // month, day, hour or minute of the manual time (one byte)
  };

  struct Field {
    uint16_t offset;  // in the record
    uint16_t width;   // in the record
    Kind kind;
    int16_t setting;  // offset in calib_conf, -1 when the field has none
    uint8_t settingWidth;
    uint8_t value;  // Fixed: the value; TimePart: 0 month, 1 day, 2 hour, 3 minute
    const char* label;
  };

  static constexpr uint32_t kMaxNumber = 0x7FFFFFFF;
  static constexpr uint32_t kMaxPort = 65535;

  // The manual time a record carries.
  struct ManualTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    // Year 2020..2100, month 1..12, day 1..31: a time the clock is set to.
    bool Valid() const;
  };

  static const std::vector<Field>& Fields();

  // Fills the named fields of `record` from `conf`; the manual time is
  // `now` (local time). Other bytes are left as they are.
  static void Read(const calib_conf& conf, const std::tm& now, Bytes* record);
  // The first named field of `record` out of its range, or nullptr.
  static const Field* FirstOutOfRange(const Bytes& record);
  // Stores the named fields of a checked `record` into `conf`.
  static void Write(const Bytes& record, calib_conf* conf);
  static ManualTime TimeOf(const Bytes& record);
  // One line per named field: " <label> : [<value>]", numbers in
  // hexadecimal, texts as they are (passwords masked), the time in decimal.
  static std::vector<std::string> Lines(const Bytes& record);
};

#endif  // MAIN_KORA_NET_INTERLOCK_CONF_RECORD_H_
