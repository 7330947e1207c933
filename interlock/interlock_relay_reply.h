// How the interlock daemon reads what kora7's legacy server answers and what
// a component sends: the size of a plain reply, the file reply of RecList,
// Download_Video and Log (which file may go out), the CMD_FaceID reply
// header and the registration body. Every length comes from outside and is
// bounded here before anything is read or sent.
#ifndef INTERLOCK_INTERLOCK_RELAY_REPLY_H_
#define INTERLOCK_INTERLOCK_RELAY_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "interlock/common/interlock_frame.h"

class InterlockRelayReply {
 public:
  // A plain reply handed on is at most this long; more is cut.
  static constexpr size_t kMaxPlainReply = 5120;
  // The path field of a file reply.
  static constexpr size_t kFilePathSize = 128;
  // Status of a file reply whose file may not or cannot be sent.
  static constexpr uint32_t kFileRefused = 1003;

  // The bytes of a plain reply to read, given the `have` bytes read so far:
  // Length + 19 once a header with the start mark is in (never more than
  // kMaxPlainReply, never less than `have`), else kMaxPlainReply.
  static size_t PlainWanted(const uint8_t* bytes, size_t have);

  // A file reply: the header, the status and the path (read up to its
  // terminator, at most 128 bytes, bounded by the bytes received).
  struct FileReply {
    _commonheader header{};
    uint32_t status = 0;
    std::string path;
  };
  // False when fewer than header and status were received or the start mark
  // is missing.
  static bool ParseFileReply(const uint8_t* bytes, size_t size, FileReply* out);

  // The host path of the file that a reply of `type` naming `devicePath`
  // may send, or "" when none may: RecList only "/tmp/flist.json", Log only
  // "/tmp/kora_log.txt", Download_Video a regular file whose real path lies
  // under "/mnt/sdcard". Paths go through the board's root.
  static std::string AllowedFile(uint8_t type, const std::string& devicePath);

  // The Length of a CMD_FaceID reply header (19 bytes), or false when the
  // start mark is missing or Length lies outside 4 .. the face-ID cap.
  static bool FaceIdLength(const uint8_t* header, size_t size, uint32_t* length);

  // The calibration flag of a registration frame (`total` bytes, whole):
  // the first body byte, 0 for an empty body.
  static uint8_t RegistrationCalib(const uint8_t* frame, size_t total);
};

#endif  // INTERLOCK_INTERLOCK_RELAY_REPLY_H_
