// GeotabFrames: the frames of the Geotab link, built and read byte by byte.
// A frame is 0x02, its type, ..., a Fletcher-16 check of every byte before
// it (plain sum first, sum of sums second, both modulo 256), 0x03; numbers
// are little-endian and times count seconds since 2002-01-01 UTC.
//
// The box sends the sync byte 'U', the handshake confirm, the heartbeat,
// event control frames, block acknowledgements, the snapshot header and
// MIME messages (0x86: a 256-byte first block with the type and the total,
// then blocks of at most 249 body bytes). The unit's MIME blocks (0x23)
// and device data (0x21) are read here with every field inside the frame.
#ifndef MAIN_KORA_FLEET_GEOTAB_FRAMES_H_
#define MAIN_KORA_FLEET_GEOTAB_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using GeotabFrame = std::vector<uint8_t>;

// One MIME block of the unit, pointing into its frame.
struct GeotabMimeBlock {
  uint8_t sequence = 0;
  std::string type;     // sequence 0 only
  uint32_t total = 0;   // sequence 0 only: the message's body length
  const uint8_t* body = nullptr;
  size_t bodyLength = 0;
};

// The fields of the unit's device data that the box uses.
struct GeotabDeviceData {
  uint32_t time = 0;  // 2002 epoch
  int32_t latitude = 0;   // 1e-7 degrees
  int32_t longitude = 0;  // 1e-7 degrees
  uint8_t speed = 0;
  uint16_t rpm = 0;
  uint8_t flags = 0;  // bit 0 position, bit 3 time, bit 4 speed and engine speed
};

class GeotabFrames {
 public:
  static constexpr uint8_t kStart = 0x02;
  static constexpr uint8_t kEnd = 0x03;
  static constexpr uint8_t kSync = 'U';
  static constexpr long kEpoch2002 = 1009843200;
  static constexpr size_t kFirstBlock = 256;
  static constexpr size_t kMaxBody = 249;
  // Event conditions, in the order they are checked and sent.
  static constexpr int kEvents = 8;
  struct Event {
    uint8_t code;
    uint8_t group;
  };
  static const Event kEventCodes[kEvents];

  // Appends the check of `frame` and the end byte.
  static void Close(GeotabFrame& frame);
  // True when the two check bytes before the last byte match.
  static bool CheckCRC(const uint8_t* frame, size_t len);

  static GeotabFrame HandshakeConfirm();
  static GeotabFrame Heartbeat();
  static GeotabFrame EventControl(int index, bool on);
  static GeotabFrame BlockAck();
  // The event id is the event's code and group read as one number.
  static GeotabFrame SnapshotHeader(uint32_t time2002, uint16_t eventId);
  static uint16_t EventId(int index);
  // A MIME message of `type` in blocks (first 256 bytes, unused body bytes
  // 0; then at most 249 body bytes each).
  static std::vector<GeotabFrame> MimeBlocks(const std::string& type, const uint8_t* body, size_t len);
  // A "text/ack" message (one block); empty when the text does not fit.
  static GeotabFrame Ack(const std::string& json);

  // The unit's MIME block (02 23 length, sequence ...); false when the
  // frame is shorter than its head.
  static bool ParseMime(const uint8_t* frame, size_t len, GeotabMimeBlock* out);
  // The unit's device data; false when the frame is shorter than its fields.
  static bool ParseDeviceData(const uint8_t* frame, size_t len, GeotabDeviceData* out);
};

#endif  // MAIN_KORA_FLEET_GEOTAB_FRAMES_H_
