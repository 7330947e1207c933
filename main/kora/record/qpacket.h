// QPacket: one encoded packet of the recording path (an H.264 access unit
// or an AAC frame) with the time it was captured, an optional extra buffer
// (the subtitle text of a front video packet) and its camera channel.
//
// Packets are shared: the encoder puts one packet into several queues, and a
// reader (the recorder) keeps the packet it peeked while a queue drops its
// own share. The data is reference-counted by FFmpeg, so a copy for another
// queue references the same bytes; the extra buffer is the packet's own.
#ifndef MAIN_KORA_RECORD_QPACKET_H_
#define MAIN_KORA_RECORD_QPACKET_H_

#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

struct QPacket;
using QPacketPtr = std::shared_ptr<QPacket>;

struct QPacket {
  QPacket();
  ~QPacket();

  QPacket(const QPacket&) = delete;
  QPacket& operator=(const QPacket&) = delete;

  // A packet holding a reference-counted copy of `size` bytes of `data`;
  // null when the memory cannot be had (or size is negative).
  static QPacketPtr FromBytes(const void* data, int size, bool key, const timeval& time, int channel);

  // A new packet referencing the same data, with its own copy of the extra
  // buffer; null when the memory cannot be had.
  QPacketPtr Copy() const;

  bool IsKey() const { return packet != nullptr && (packet->flags & AV_PKT_FLAG_KEY) != 0; }
  // Replaces the extra buffer with a copy of `size` bytes (none for 0).
  void SetExtra(const void* data, uint32_t size);

  AVPacket* packet;  // owned; null only when its allocation failed
  timeval time{};    // capture time of the frame or audio block
  // When the encode stage queued it (steady clock; zero: not queued by
  // it). The recorder tells how long its packets waited by it.
  std::chrono::steady_clock::time_point queued{};
  std::unique_ptr<uint8_t[]> extra;
  uint32_t extraSize = 0;
  int channel = 0;  // 0 front camera, 1 rear camera
};

// Milliseconds from capture time `from` to `to`: the microsecond
// difference truncated to whole milliseconds, plus the seconds; negative
// when `to` is earlier (the clock was set back).
inline long CaptureSpanMs(const timeval& from, const timeval& to) {
  return static_cast<long>(to.tv_usec - from.tv_usec) / 1000 + 1000L * static_cast<long>(to.tv_sec - from.tv_sec);
}

#endif  // MAIN_KORA_RECORD_QPACKET_H_
