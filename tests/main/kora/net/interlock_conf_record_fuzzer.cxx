// The configuration record as a Write_Conf request brings it: any 796 bytes
// (shorter inputs padded with zeros). A record the range check passes is
// stored into a settings record and read back: every named field reads as
// written (texts cut to their field), the fixed bytes as they always read,
// and the stored FTP password shows only as its mask.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "main/kora/base/byte_codec.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/net/interlock_conf_record.h"

namespace {

using Field = InterlockConfRecord::Field;
using Kind = InterlockConfRecord::Kind;

void Check(bool condition) {
  if (!condition) std::abort();
}

// The value a field of the written record must read back as.
bool ReadsBack(const Field& field, const InterlockConfRecord::Bytes& written, const InterlockConfRecord::Bytes& read) {
  const uint8_t* in = written.data() + field.offset;
  const uint8_t* out = read.data() + field.offset;
  switch (field.kind) {
    case Kind::Byte:
    case Kind::Flag:
    case Kind::Inverted:
      return *in == *out;
    case Kind::Number:
    case Kind::Port:
      return bytecodec::GetBe32(in) == bytecodec::GetBe32(out);
    case Kind::Text: {
      const size_t length = std::min(strnlen(reinterpret_cast<const char*>(in), field.width), size_t{field.width} - 1);
      return std::memcmp(in, out, length) == 0 && out[length] == 0;
    }
    case Kind::Fixed:
      return *out == field.value;
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InterlockConfRecord::Bytes record{};
  std::memcpy(record.data(), data, std::min(size, record.size()));
  // The display lines and the manual time of any record.
  std::string shown;
  for (const std::string& line : InterlockConfRecord::Lines(record)) shown += line;
  (void)InterlockConfRecord::TimeOf(record).Valid();
  if (InterlockConfRecord::FirstOutOfRange(record) != nullptr) return 0;

  calib_conf conf;
  std::strcpy(conf.ETH.FTPPW, "stored-secret");
  InterlockConfRecord::Write(record, &conf);
  std::tm now = {};
  now.tm_year = 126;
  InterlockConfRecord::Bytes back{};
  InterlockConfRecord::Read(conf, now, &back);
  for (const Field& field : InterlockConfRecord::Fields()) {
    // The ABSENCE SPEED and similar bytes stand for wider settings: a byte
    // still reads back as the byte written.
    Check(ReadsBack(field, record, back));
  }
  // The password reads as its mask (or as nothing when none is set).
  const bool set = conf.ETH.FTPPW[0] != '\0';
  bool masked = false;
  for (const std::string& line : InterlockConfRecord::Lines(back)) {
    masked = masked || line == (set ? " FTP_passwd : [********]" : " FTP_passwd : []");
  }
  Check(masked);
  return 0;
}
