/*
 * Reads and writes the text fields of the fixed-size web packet and works out how many bytes a
 * packet needs before it can be handled. The header gives the direction, group and sub-command. A
 * get needs only the header, and a settings-group set needs kPayload plus that group's calib_conf
 * block. A group-0 or group-10 set needs each of its text fields through its NUL. Text, PutText
 * and Digit refuse offsets at or past kSize, and FieldSize bounds each field.
 */
#include "main/kora/state/web_packet.h"

#include <cstring>

#include "main/kora/base/text_copy.h"
#include "main/kora/config/calib_conf.h"

// Out-of-line definitions for the constexpr members, needed before C++17 when they are odr-used.
constexpr size_t WebPacket::kSize;
constexpr size_t WebPacket::kText1;
constexpr size_t WebPacket::kText2;
constexpr size_t WebPacket::kText3;
constexpr size_t WebPacket::kText4;
constexpr size_t WebPacket::kList;
constexpr size_t WebPacket::kHeaderSize;

namespace {

// The settings groups' blocks, as the front end lays them out.
static_assert(sizeof(CalibSpeed) == 2, "group 2 block");
// A change in calib_conf's layout fails the build here instead of shifting the group payloads.
static_assert(sizeof(CalibMiscellaneous) == 82, "group 3 block");
static_assert(offsetof(calib_conf, DSM) - offsetof(calib_conf, Timezone) == 49, "group 4 block");
static_assert(sizeof(CalibDsm) == 102, "group 5 block");
static_assert(sizeof(CalibEth) == 615, "group 6 block");
static_assert(sizeof(CalibVstream) == 632, "group 7 block");
static_assert(sizeof(CalibZunaLink) == 3, "group 9 block");
static_assert(sizeof(_CAN_DATA) == 227, "staged CAN block");

constexpr uint8_t kField1 = 1 << 0;
constexpr uint8_t kField2 = 1 << 1;
constexpr uint8_t kField3 = 1 << 2;
constexpr uint8_t kField4 = 1 << 3;

// The text fields each group-0 sub-command reads when it is a set.
constexpr uint8_t kSetTextFields[33] = {
    0, 0, 0, 0, 0,                                 // 0-4
    kField1,                                       // 5 export: language digit
    kField1,                                       // 6 commit: language digit
    0, 0, 0,                                       // 7-9
    kField1,                                       // 10 operation mode digit
    0,                                             // 11
    kField1 | kField2 | kField3,                   // 12 face-ID operation, index, name
    0, 0, 0, 0,                                    // 13-16
    kField1 | kField2 | kField3 | kField4,          // 17 test sound
    0, 0,                                          // 18-19
    kField1,                                       // 20 outer-box type
    0, 0, 0, 0, 0,                                 // 21-25
    kField1 | kField2,                             // 26 login: flag, address
    0, 0, 0, 0, 0, 0,                              // 27-32
};

// Bytes needed for the text at `offset` to be read: through its NUL, or the
// whole field when it has none. received + 1 while neither arrived.
size_t NeededForText(const uint8_t* bytes, size_t received, size_t offset) {
  const size_t end = offset + WebPacket::FieldSize(offset);
  // With 30 bytes received and a field at 40, this asks for 41; once a NUL shows at 45 it asks for
  // 46; a field with no NUL at all needs its whole size.
  if (received <= offset) return offset + 1;
  const size_t limit = received < end ? received : end;
  const void* nul = std::memchr(bytes + offset, 0, limit - offset);
  if (nul != nullptr) return static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) + 1;
  // Until a NUL or the whole field has arrived, one byte more than was received is asked for.
  return received >= end ? end : received + 1;
}

}  // namespace

std::string WebPacket::Text(size_t offset) const {
  if (offset >= kSize) return std::string();
  const size_t size = FieldSize(offset);
  const char* begin = reinterpret_cast<const char*>(mBytes.data() + offset);
  // strnlen bounds the text by the field size, so a field filled without a NUL still gives a
  // bounded string.
  return std::string(begin, strnlen(begin, size));
}

void WebPacket::PutText(size_t offset, const char* text) {
  if (offset >= kSize) return;
  CopyText(reinterpret_cast<char*>(mBytes.data() + offset), FieldSize(offset), text);
}

int WebPacket::Digit(size_t offset) const {
  if (offset >= kSize) return -1;
  const uint8_t c = mBytes[offset];
  // Only the byte at offset is read, so "7x" still gives 7.
  return c >= '0' && c <= '9' ? c - '0' : -1;
}

size_t WebPacket::FieldSize(size_t offset) {
  if (offset >= kSize) return 0;
  if (offset == kList) return kListSize;
  // Text4 runs from its offset to the end of the packet.
  if (offset >= kText4) return kSize - offset;
  return kTextSize;
}

WebPacket::SettingsBlock WebPacket::BlockOf(uint8_t group) {
  switch (group) {
    case 2: return {offsetof(calib_conf, Speed), sizeof(CalibSpeed), true};
    case 3: return {offsetof(calib_conf, Miscellaneous), sizeof(CalibMiscellaneous), true};
    // Group 4 spans from Timezone up to DSM, covering every field between them.
    case 4: return {offsetof(calib_conf, Timezone), offsetof(calib_conf, DSM) - offsetof(calib_conf, Timezone), true};
    case 5: return {offsetof(calib_conf, DSM), sizeof(CalibDsm), true};
    case 6: return {offsetof(calib_conf, ETH), sizeof(CalibEth), false};
    case 7: return {offsetof(calib_conf, VSTREAM), sizeof(CalibVstream), false};
    case 9: return {offsetof(calib_conf, ZUNA_LINK), sizeof(CalibZunaLink), false};
    default: return {0, 0, false};
  }
}

size_t WebPacket::NeededLength(const uint8_t* bytes, size_t received) {
  // Until the header is complete, only the header is asked for.
  if (received < kHeaderSize) return kHeaderSize;
  const bool set = bytes[kDirection] == kSet;
  const uint8_t group = bytes[kGroup];
  if (!set) return kHeaderSize;

  const SettingsBlock block = BlockOf(group);
  // A settings-group set needs the whole block after kPayload; group 2 needs kPayload + 2.
  if (block.size != 0) return kPayload + block.size;

  uint8_t fields = 0;
  // Group 10 sets read Text1, and group-0 sub-commands past the table read no text.
  if (group == 10) fields = kField1;
  if (group == 0 && bytes[kSubCommand] < sizeof(kSetTextFields)) fields = kSetTextFields[bytes[kSubCommand]];

  size_t needed = kHeaderSize;
  const size_t offsets[] = {kText1, kText2, kText3, kText4};
  for (size_t i = 0; i < 4; ++i) {
    if ((fields & (1u << i)) == 0) continue;
    needed = NeededForText(bytes, received, offsets[i]);
    // Returns as soon as a field is still incomplete; when every field is complete, the last field
    // checked gives the length.
    if (needed > received) return needed;
  }
  return needed;
}
