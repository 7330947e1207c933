/*
 * Converts between CAN frames and their can-utils text forms. Parse reads the "id#data" form into
 * a can_frame and reports the first problem it finds. Dump formats a received frame as one candump
 * line, using the identifier's width to show whether it is standard or extended.
 */
#include "sim/micom/can_frame_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace can_frame_text {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool Parse(const std::string& text, can_frame* frame, std::string* error) {
  // The frame is zeroed first, so a failed parse leaves no stale identifier or data behind.
  std::memset(frame, 0, sizeof(*frame));
  const size_t hash = text.find('#');
  // The '#' position alone sets the identifier's width. A missing '#' (npos) or any other length
  // is refused.
  if (hash != 3 && hash != 8) {
    *error = "the identifier is 3 (standard) or 8 (extended) hex digits before '#'";
    return false;
  }
  uint32_t id = 0;
  for (size_t i = 0; i < hash; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) {
      *error = "the identifier is not hexadecimal";
      return false;
    }
    id = (id << 4) | static_cast<uint32_t>(digit);
  }
  // Three hex digits can reach 0xFFF, but a standard identifier has only 11 bits, so "800#" and
  // above are refused.
  if ((hash == 3 && id > CAN_SFF_MASK) || (hash == 8 && id > CAN_EFF_MASK)) {
    *error = "the identifier is too large";
    return false;
  }
  frame->can_id = hash == 8 ? (id | CAN_EFF_FLAG) : id;
  size_t length = 0;
  // Dots may appear anywhere in the data and are skipped: "123#DE.AD" gives two bytes. An empty
  // data part is accepted and gives a length of zero.
  for (size_t i = hash + 1; i < text.size();) {
    if (text[i] == '.') {
      ++i;
      continue;
    }
    const int high = HexDigit(text[i]);
    // A lone last digit has no partner, so an odd digit count fails here.
    const int low = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    if (high < 0 || low < 0) {
      *error = "data bytes are pairs of hex digits";
      return false;
    }
    // This check runs before each byte is stored, so a ninth pair is refused and data stays within
    // eight bytes.
    if (length == CAN_MAX_DLEN) {
      *error = "at most 8 data bytes";
      return false;
    }
    frame->data[length++] = static_cast<uint8_t>((high << 4) | low);
    i += 2;
  }
  frame->can_dlc = static_cast<uint8_t>(length);
  return true;
}

std::string Dump(const std::string& interface, const canfd_frame& frame) {
  char line[256];
  const bool extended = (frame.can_id & CAN_EFF_FLAG) != 0;
  int at = std::snprintf(line, sizeof(line), "  %s  %0*X   [%u] ", interface.c_str(), extended ? 8 : 3,
                         frame.can_id & (extended ? CAN_EFF_MASK : CAN_SFF_MASK), frame.len);
  // Stops at the frame's length, at the CAN FD maximum, or when snprintf reports an error or a
  // full buffer, so `at` never indexes past the line.
  for (unsigned i = 0; i < frame.len && i < CANFD_MAX_DLEN && at > 0 && at < static_cast<int>(sizeof(line)); ++i) {
    at += std::snprintf(line + at, sizeof(line) - static_cast<size_t>(at), " %02X", frame.data[i]);
  }
  return line;
}

}  // namespace can_frame_text
