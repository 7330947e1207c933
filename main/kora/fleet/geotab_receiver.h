// GeotabReceiver: the receive steps of the Geotab link. Bytes (of any
// delivery size) are gathered into one frame by its type: a handshake
// request (0x01) and an acknowledgement (0x02) with 4 more bytes, a BIN
// acknowledgement (0x22) with 8, device data (0x21) and MIME blocks (0x23)
// with a length byte and that many more plus 3. A first byte other than
// 0x02 or an unknown type starts over. Whole frames go to the handler;
// the answer is the number of bytes the current step still needs.
#ifndef MAIN_KORA_FLEET_GEOTAB_RECEIVER_H_
#define MAIN_KORA_FLEET_GEOTAB_RECEIVER_H_

#include <cstddef>
#include <cstdint>

class GeotabReceiver {
 public:
  static constexpr size_t kBufferSize = 1024;

  class Handler {
   public:
    virtual ~Handler() = default;
    // The type byte of a handshake request came.
    virtual void OnHandshakeRequest() = 0;
    // A whole frame of `type`, from its 0x02.
    virtual void OnFrame(uint8_t type, const uint8_t* frame, size_t len) = 0;
  };

  explicit GeotabReceiver(Handler& handler) : mHandler(handler) {}

  int Feed(const uint8_t* data, size_t len);
  void Reset();

 private:
  enum Step { kStart, kType, kLength, kBody };
  void Take(uint8_t byte);

  Handler& mHandler;
  uint8_t mBuffer[kBufferSize] = {};
  size_t mPos = 0;
  Step mStep = kStart;
  size_t mNeed = 1;
};

#endif  // MAIN_KORA_FLEET_GEOTAB_RECEIVER_H_
