// ZunaFrame: the frame of the companion camera's JSON exchange (port
// 11024), both directions: "XTEJ", a little-endian u16 length L, L bytes
// of JSON text, "XTSJ". A received frame must lie within one receive.
#ifndef MAIN_KORA_NET_ZUNA_FRAME_H_
#define MAIN_KORA_NET_ZUNA_FRAME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class ZunaFrame {
 public:
  static constexpr char kStart[] = "XTEJ";
  static constexpr char kEnd[] = "XTSJ";
  static constexpr size_t kHeaderSize = 6;
  static constexpr size_t kOverhead = 10;

  enum class Status { kOk, kShort, kBadStart, kTooLong, kBadEnd };

  struct Parsed {
    Status status = Status::kShort;
    // The first word as read (little-endian), for kBadStart's log line.
    uint32_t startWord = 0;
    // The word found where the end mark belongs, for kBadEnd's log line.
    uint32_t endWord = 0;
    uint16_t length = 0;
    // The JSON text without a trailing NUL (kOk only).
    std::string_view text;
  };

  // Reads one frame from the start of `size` received bytes; the length is
  // checked against them before the end mark is looked at.
  static Parsed Parse(const uint8_t* bytes, size_t size);
  // Parses and logs a bad frame with its line; true and `text` set for a
  // good one.
  static bool ParseLogged(const uint8_t* bytes, size_t size, std::string_view* text);
  // The box's frame of `text`: its length counts the text's NUL, which is
  // sent. Texts longer than a frame can carry give an empty result.
  static std::string Build(const std::string& text);
};

#endif  // MAIN_KORA_NET_ZUNA_FRAME_H_
