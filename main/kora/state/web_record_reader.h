// WebRecordReader: reads one request record from a connected client of the
// web command server. It reads until the record holds what its command
// reads (WebPacket::NeededLength), the client closes, the client pauses
// longer than the pause, or the server is woken to stop; a record that was
// written in pieces is served whole, a short one is known as short.
#ifndef MAIN_KORA_STATE_WEB_RECORD_READER_H_
#define MAIN_KORA_STATE_WEB_RECORD_READER_H_

#include <chrono>

#include "main/kora/state/web_packet.h"

class WebRecordReader {
 public:
  static constexpr std::chrono::milliseconds kPause{200};

  // `wakeFd` (-1: none) ends a read once it turns readable.
  explicit WebRecordReader(int wakeFd, std::chrono::milliseconds pause = kPause)
      : mWakeFd(wakeFd), mPause(pause) {}

  // Clears `packet` and reads into it; its length is what arrived. True when
  // the record is complete.
  bool Read(int fd, WebPacket& packet) const;

 private:
  // Waits for `fd` to be readable: false on a pause, a wake-up or an error.
  bool WaitReadable(int fd) const;

  int mWakeFd;
  std::chrono::milliseconds mPause;
};

#endif  // MAIN_KORA_STATE_WEB_RECORD_READER_H_
