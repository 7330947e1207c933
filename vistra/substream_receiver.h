// The reading end of one live stream queue (main/kora/record/
// substream_queue.h): opened by key with create rights (kora7 may create it
// later or re-create it at each stream-on) and read without waiting, one
// message per call, so that the server's loop never blocks on a quiet
// producer. A queue that kora7 removed is reopened by key on the next read.
#ifndef VISTRA_SUBSTREAM_RECEIVER_H_
#define VISTRA_SUBSTREAM_RECEIVER_H_

#include <sys/types.h>

#include <cstdint>

#include "main/kora/record/substream_queue.h"

class SubstreamReceiver {
 public:
  SubstreamReceiver(int key, long type);
  SubstreamReceiver(const SubstreamReceiver&) = delete;
  SubstreamReceiver& operator=(const SubstreamReceiver&) = delete;

  // Takes the next message of this queue's type into `message`: the body's
  // byte count (a longer message is cut to the body), 0 when none waits or
  // the read failed.
  size_t Receive(substream::Message& message);

  int id() const { return mId; }
  int key() const { return mKey; }

 private:
  void Open();

  const int mKey;
  const long mType;
  int mId = -1;
  // The queue vanished (kora7 switched the stream off): said once until it
  // is read again.
  bool mReopening = false;
  uint32_t mFailures = 0;
};

#endif  // VISTRA_SUBSTREAM_RECEIVER_H_
