// Puts one interlock frame together from the chunks a connection delivers
// (one request per connection). Both servers use it.
//
// A frame is complete when it starts with the start mark, ends with the end
// mark and its size is exactly Length + 19. The assembler never holds more
// than that: a start other than the start mark, a Length below 4 (the end
// mark alone) or above its type's cap, a size of Length + 19 without the end
// mark, or bytes past the frame reject the connection at once, and whatever
// else arrives is discarded, so junk and false lengths cost no memory.
#ifndef INTERLOCK_COMMON_INTERLOCK_FRAME_ASSEMBLER_H_
#define INTERLOCK_COMMON_INTERLOCK_FRAME_ASSEMBLER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

class InterlockSock;

namespace interlock {

// Largest chunk one receive takes.
constexpr size_t kChunkSize = 5120;
// Length cap of the two types that carry a file (Write_VehicleFile, Update).
constexpr uint32_t kFileLengthCap = 256u * 1024 * 1024;
// Length cap of CMD_FaceID: its upload of at most 200 face entries.
constexpr uint32_t kFaceIdEntrySize = 4138;
constexpr uint32_t kFaceIdMaxEntries = 200;
constexpr uint32_t kFaceIdLengthCap = 56 + kFaceIdMaxEntries * kFaceIdEntrySize + 4;
// Length cap of every other type.
constexpr uint32_t kDefaultLengthCap = 5120;

// The largest Length a request of `type` may announce.
uint32_t LengthCapOf(uint8_t type);

}  // namespace interlock

class InterlockFrameAssembler {
 public:
  enum class State {
    kIncomplete,  // more bytes are needed
    kComplete,    // frame() holds one whole frame
    kRejected,    // the bytes can never form a frame; close the connection
  };

  using LengthCap = uint32_t (*)(uint8_t type);

  explicit InterlockFrameAssembler(LengthCap cap = &interlock::LengthCapOf) : mCap(cap) {}

  // Takes the next chunk. Once complete or rejected, further bytes are
  // counted and dropped.
  State Feed(const uint8_t* data, size_t size);

  // Receives chunks of at most kChunkSize on `sock` until the frame is
  // complete or rejected, or the peer closes, the receive fails or times
  // out (then kIncomplete).
  State ReceiveFrom(InterlockSock& sock);

  State state() const { return mState; }
  // The frame once complete; before that the bytes kept so far.
  const std::vector<uint8_t>& bytes() const { return mBytes; }
  // Every byte received, dropped ones included.
  size_t received() const { return mReceived; }
  // Why the bytes were rejected ("" otherwise).
  const char* reason() const { return mReason; }

 private:
  State Reject(const char* reason);
  // Checks what the header tells once its 19 bytes are in.
  bool HeaderAcceptable();

  LengthCap mCap;
  std::vector<uint8_t> mBytes;
  // Length + 19 once the header is in, else 0.
  size_t mExpected = 0;
  size_t mReceived = 0;
  State mState = State::kIncomplete;
  const char* mReason = "";
};

#endif  // INTERLOCK_COMMON_INTERLOCK_FRAME_ASSEMBLER_H_
