// The messages between a capture node stand-in (in the device) and the
// simulated camera holding the node's Unix stream socket. Each message is
// little-endian u32 words: type, word count, then exactly the type's words.
//   camera -> device  HELLO {width, height, fourcc, fps}  on connect, and as
//                            the answer to FORMAT (the format now in force)
//                     FRAME {index, sequence, bytesused}  a buffer was filled
//   device -> camera  FORMAT {width, height, fourcc, fps}
//                     BUFFERS {count, length} + count memfds (SCM_RIGHTS)
//                     QUEUE {index}, STREAM_ON, STREAM_OFF
#ifndef PLATFORM_CAMERA_WIRE_H_
#define PLATFORM_CAMERA_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class CameraWire {
 public:
  enum Type : uint32_t {
    kHello = 1,
    kFrame = 2,
    kFormat = 16,
    kBuffers = 17,
    kQueue = 18,
    kStreamOn = 19,
    kStreamOff = 20,
  };

  static constexpr size_t kMaxWords = 4;
  static constexpr size_t kMaxMessage = 8 + 4 * kMaxWords;
  static constexpr uint32_t kMaxBuffers = 32;
  static constexpr uint32_t kMinSide = 16;
  static constexpr uint32_t kMaxSide = 4096;
  static constexpr uint32_t kMaxFps = 120;
  static constexpr uint32_t kFourccNv12 = 0x3231564E;  // 'N' 'V' '1' '2'

  struct Message {
    uint32_t type = 0;
    uint32_t words[kMaxWords] = {};
    size_t count = 0;
  };

  // Reassembles messages from the bytes of a stream. A message of an
  // unknown type or with the wrong word count breaks the stream for good
  // (there is no way to find the next message boundary).
  class Decoder {
   public:
    enum Result { kMessage, kNeedMore, kBroken };
    void Feed(const uint8_t* data, size_t length);
    Result Next(Message* message);
    // Bytes of a message begun but not complete.
    bool HasPartial() const { return !mBroken && !mPending.empty(); }
    // Bytes that complete the header, then the message (at least 1), so a
    // reader can take one message at a time from a stream.
    size_t Wanted() const;
    bool broken() const { return mBroken; }

   private:
    std::vector<uint8_t> mPending;
    bool mBroken = false;
  };

  // The number of words of a known type, or -1.
  static int WordCount(uint32_t type);
  static Message Make(uint32_t type, std::initializer_list<uint32_t> words);
  // The message's bytes; empty when its word count is wrong for its type.
  static std::vector<uint8_t> Encode(const Message& message);

  // A format the camera and the device accept: even sides within bounds,
  // NV12, 1 to kMaxFps frames a second (HELLO and FORMAT words).
  static bool ValidFormat(const Message& message);
  // A FRAME naming one of `count` buffers of `length` bytes.
  static bool ValidFrame(const Message& message, uint32_t count, uint32_t length);
  // Bytes of one NV12 image.
  static uint32_t ImageSize(uint32_t width, uint32_t height) { return width * height * 3 / 2; }

  // Sends all of a message (and the descriptors with its first byte) on a
  // stream socket without raising SIGPIPE; false with errno set.
  static bool Send(int socket, const Message& message, const int* fds = nullptr, size_t fdCount = 0);
  // Receives up to `length` bytes and any descriptors sent with them (added
  // to `fds`, close-on-exec). As recv(): 0 at the end of the stream.
  static long Receive(int socket, uint8_t* data, size_t length, std::vector<int>* fds, int flags);
};

#endif  // PLATFORM_CAMERA_WIRE_H_
