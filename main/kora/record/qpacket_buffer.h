// QPacketBuffer: the thread-safe FIFO of encoded packets between the
// encoder thread, which fills it, and the recorder, which peeks the oldest
// packet (Get), writes it and then takes it out (GetRelease).
//
// The queue holds a share of each packet. Trimming (Check), flushing and
// the search for a file's first key frame (GetPacketTimestamp) drop only the
// queue's share, so a packet that a reader got stays valid in its hands;
// GetRelease(p) takes the oldest packet out only when it is p, so a reader
// whose packet was flushed meanwhile never removes a packet it did not get.
//
// At most 1801 packets are held (one minute of 30 fps video, plus the one
// that found the queue at its bound): a recorder that stalls cannot make
// memory grow without bound.
#ifndef MAIN_KORA_RECORD_QPACKET_BUFFER_H_
#define MAIN_KORA_RECORD_QPACKET_BUFFER_H_

#include <sys/time.h>

#include <deque>
#include <mutex>
#include <vector>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/record/qpacket.h"

class QPacketBuffer {
 public:
  // A put is taken while the queue holds at most this many packets.
  static constexpr int kMaxHeld = 1800;
  // Check keeps up to seconds x 1000 + this many milliseconds of packets.
  static constexpr long kTrimSlackMs = 35;

  QPacketBuffer() = default;
  QPacketBuffer(const QPacketBuffer&) = delete;
  QPacketBuffer& operator=(const QPacketBuffer&) = delete;

  // Appends `packet` when the queue holds at most kMaxHeld packets; false
  // otherwise (the queue's share is dropped, so a packet nobody else holds
  // is freed).
  bool Put(QPacketPtr packet);
  // The oldest packet, which stays queued; false (and null) when empty.
  bool Get(QPacketPtr& packet);
  // Takes the oldest packet out when it is `packet`; false when the queue
  // is empty or begins with another packet.
  bool GetRelease(const QPacketPtr& packet);
  int Size();
  // The packets held, oldest first (shares of them; the queue is unchanged).
  std::vector<QPacketPtr> Packets();
  // Drops every packet.
  void Flush();
  // Drops the oldest packets until the newest and the oldest lie at most
  // seconds x 1000 + 35 ms apart (and not in reverse order, as after the
  // clock was set back).
  void Check(int seconds);
  // The start time of a new file: the capture time of the oldest key
  // packet, after dropping the packets before it (a file never begins with
  // a non-key frame). An empty queue gives the current time; a queue without
  // a key packet leaves `time` as the caller gave it; a result whose seconds
  // are 0 becomes the current time.
  void GetPacketTimestamp(timeval& time);

 private:
  C11Mutex<std::mutex> mMutex;
  std::deque<QPacketPtr> mQueue;  // mMutex
};

#endif  // MAIN_KORA_RECORD_QPACKET_BUFFER_H_
