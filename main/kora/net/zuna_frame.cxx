/*
 * Reads and writes the companion camera's JSON frame. Parse checks a received buffer in a fixed
 * order (size, start mark, declared length against the bytes received, end mark) and stops at the
 * first failure with its Status. ParseLogged turns each Status into its log line, and Build lays
 * out the frame the box sends. The parsed text points into the caller's bytes, so it is valid only
 * while they are.
 */
#include "main/kora/net/zuna_frame.h"

#include <cstring>
#include <limits>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"

ZunaFrame::Parsed ZunaFrame::Parse(const uint8_t* bytes, size_t size) {
  Parsed parsed;
  // Fewer than the 6 header bytes leave the default status, kShort.
  if (bytes == nullptr || size < kHeaderSize) return parsed;
  parsed.startWord = bytecodec::GetLe32(bytes);
  if (std::memcmp(bytes, kStart, 4) != 0) {
    parsed.status = Status::kBadStart;
    return parsed;
  }
  parsed.length = bytecodec::GetLe16(bytes + 4);
  // This is checked before the end mark is read, so the 4-byte read stays inside the buffer. For
  // example, a 15-byte receive that declares length 5 ends exactly at byte 15.
  if (kOverhead + parsed.length > size) {
    parsed.status = Status::kTooLong;
    return parsed;
  }
  const uint8_t* end = bytes + kHeaderSize + parsed.length;
  parsed.endWord = bytecodec::GetLe32(end);
  if (std::memcmp(end, kEnd, 4) != 0) {
    parsed.status = Status::kBadEnd;
    return parsed;
  }
  size_t textLength = parsed.length;
  // One trailing NUL is dropped from the text, since Build sends one. For example, length 3
  // holding "{}" plus NUL gives the 2-character text "{}".
  if (textLength > 0 && bytes[kHeaderSize + textLength - 1] == '\0') --textLength;
  parsed.text = std::string_view(reinterpret_cast<const char*>(bytes + kHeaderSize), textLength);
  parsed.status = Status::kOk;
  return parsed;
}

bool ZunaFrame::ParseLogged(const uint8_t* bytes, size_t size, std::string_view* text) {
  const Parsed parsed = Parse(bytes, size);
  switch (parsed.status) {
    case Status::kOk:
      *text = parsed.text;
      return true;
    case Status::kShort:
      DeviceDebug::Print(DeviceDebug::Red, " frame of %zu bytes: too short, skipped\n", size);
      return false;
    case Status::kBadStart:
      DeviceDebug::Print(DeviceDebug::Red, " DeviceEtx != KORA_ETX %X \n", parsed.startWord);
      return false;
    case Status::kTooLong:
      DeviceDebug::Print(DeviceDebug::Red, " frame length %u beyond the %zu bytes received: skipped\n",
                         parsed.length, size);
      return false;
    case Status::kBadEnd:
      DeviceDebug::Print(DeviceDebug::Red, " DeviceEtx != KORA_ETX %X %d \n", parsed.endWord, parsed.length);
      return false;
  }
  return false;
}

std::string ZunaFrame::Build(const std::string& text) {
  // The NUL counts in the length. Only text.size() bytes are copied, so the frame's zeroed fill
  // supplies the NUL.
  const size_t length = text.size() + 1;
  if (length > std::numeric_limits<uint16_t>::max()) return {};
  std::string frame(kOverhead + length, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(frame.data());
  std::memcpy(bytes, kStart, 4);
  bytecodec::PutLe16(bytes + 4, static_cast<uint16_t>(length));
  std::memcpy(bytes + kHeaderSize, text.data(), text.size());
  std::memcpy(bytes + kHeaderSize + length, kEnd, 4);
  return frame;
}
