// web_packet: the one record the web front end and the web command server
// exchange over "/tmp/server.sock", request and answer alike (11264 bytes).
//
//   0   8 bytes  the front end's own, returned as received
//   8   u8       direction: 0 get, 1 set
//   9   u8       group (0..10)
//   11  u8       groups 0 and 8: sub-command; other groups: payload starts here
//   12  text     face-ID list answers
//   13  text 32  first text field ("Success", "Fail", arguments ...)
//   45  text 32  second text field
//   77  text 32  third text field
//   109 text     fourth text field (to the end of the record)
//
// WebPacket wraps the buffer: bounded text access and the length a request
// must reach before it can be served (NeededLength), so that a record that
// arrives in pieces is never served half.
#ifndef MAIN_KORA_STATE_WEB_PACKET_H_
#define MAIN_KORA_STATE_WEB_PACKET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class WebPacket {
 public:
  static constexpr size_t kSize = 11264;
  static constexpr size_t kDirection = 8;
  static constexpr size_t kGroup = 9;
  static constexpr size_t kSubCommand = 11;
  static constexpr size_t kPayload = 11;
  static constexpr size_t kList = 12;
  static constexpr size_t kText1 = 13;
  static constexpr size_t kText2 = 45;
  static constexpr size_t kText3 = 77;
  static constexpr size_t kText4 = 109;
  static constexpr size_t kTextSize = 32;
  static constexpr size_t kListSize = 10890;
  // Enough to know direction, group and sub-command.
  static constexpr size_t kHeaderSize = 12;

  static constexpr uint8_t kGet = 0;
  static constexpr uint8_t kSet = 1;

  WebPacket() { Clear(); }

  void Clear() {
    mBytes.fill(0);
    mLength = 0;
  }

  uint8_t* data() { return mBytes.data(); }
  const uint8_t* data() const { return mBytes.data(); }
  // Bytes received, and the bytes of the answer.
  size_t length() const { return mLength; }
  void set_length(size_t length) { mLength = length < kSize ? length : kSize; }

  bool IsSet() const { return mBytes[kDirection] == kSet; }
  uint8_t Group() const { return mBytes[kGroup]; }
  uint8_t SubCommand() const { return mBytes[kSubCommand]; }

  // The text field at `offset` up to its NUL, never past the field.
  std::string Text(size_t offset) const;
  // Writes `text` into the field at `offset`, cut to the field and always
  // terminated.
  void PutText(size_t offset, const char* text);
  void PutText(size_t offset, const std::string& text) { PutText(offset, text.c_str()); }
  // "Success" or "Fail" at 13.
  void PutResult(bool ok) { PutText(kText1, ok ? "Success" : "Fail"); }
  // The single ASCII digit at `offset` as its value, -1 when it is none.
  int Digit(size_t offset) const;

  // The part of the settings record a settings group (2-7, 9) reads and
  // writes: where it lies in calib_conf, how long it is, and whether the
  // server works on its staged copy (committed by sub-command 6) or on the
  // live record. size 0 for the other groups.
  struct SettingsBlock {
    size_t offset;
    size_t size;
    bool staged;
  };
  static SettingsBlock BlockOf(uint8_t group);

  // The size of the text field starting at `offset`.
  static size_t FieldSize(size_t offset);

  // How many bytes of a request of which `received` bytes are in `bytes`
  // its command reads: at least the header; a set of a settings group its
  // whole block; a text argument through its NUL (or its field's end).
  // Greater than `received` while the request is still short.
  static size_t NeededLength(const uint8_t* bytes, size_t received);

 private:
  std::array<uint8_t, kSize> mBytes;
  size_t mLength = 0;
};

#endif  // MAIN_KORA_STATE_WEB_PACKET_H_
