// WebRecordReader: reads one request record from a connected client of the
// web command server. It reads until the record holds what its command
// reads (WebPacket::NeededLength), the client closes, the client pauses
// longer than the pause, or the server is woken to stop; a record that was
// written in pieces is served whole, a short one is known as short. The
// record's first bytes get a longer wait than the pauses between its pieces:
// a front end on a busy box may be held up between its connect and its
// write, and a client that never writes is still let go.
#ifndef MAIN_KORA_STATE_WEB_RECORD_READER_H_
#define MAIN_KORA_STATE_WEB_RECORD_READER_H_

#include <chrono>

#include "main/kora/state/web_packet.h"

class WebRecordReader {
 public:
  static constexpr std::chrono::milliseconds kPause{200};
  static constexpr std::chrono::milliseconds kFirstBytesWait{2000};

  // `wakeFd` (-1: none) ends a read once it turns readable.
  explicit WebRecordReader(int wakeFd, std::chrono::milliseconds pause = kPause,
                           std::chrono::milliseconds firstBytesWait = kFirstBytesWait)
      : mWakeFd(wakeFd), mPause(pause), mFirstBytesWait(firstBytesWait) {}

  // Clears `packet` and reads into it; its length is what arrived. True when
  // the record is complete.
  bool Read(int fd, WebPacket& packet) const;

 private:
  // Waits at most `wait` for `fd` to be readable: false when it passed, on
  // a wake-up or an error.
  bool WaitReadable(int fd, std::chrono::milliseconds wait) const;

  int mWakeFd;
  std::chrono::milliseconds mPause;
  std::chrono::milliseconds mFirstBytesWait;
};

#endif  // MAIN_KORA_STATE_WEB_RECORD_READER_H_
