// FactoryFrame: the frame of the factory test line (both directions,
// little-endian):
//
//   offset  size  field        value
//   0       2     start        0x464C (bytes 'L' 'F')
//   2       1     case         test case
//   3       1     type         request type; 2 in every response
//   4       1     data_length  n
//   5       n     data
//   5 + n   1     checksum     (n + the data bytes) mod 256
//   6 + n   1     end          0xFF
//
// Requests are read and responses built field by field through a Packet.
#ifndef MAIN_KORA_FACTORY_FACTORY_FRAME_H_
#define MAIN_KORA_FACTORY_FACTORY_FRAME_H_

#include <cstddef>
#include <cstdint>

#include "main/kora/factory/packet.h"

class FactoryFrame {
 public:
  static constexpr uint16_t kStart = 0x464C;
  static constexpr uint8_t kStartFirst = 0x4C;
  static constexpr uint8_t kStartSecond = 0x46;
  static constexpr uint8_t kEnd = 0xFF;
  static constexpr uint8_t kResponseType = 2;
  static constexpr size_t kLengthOffset = 4;
  static constexpr size_t kOverhead = 7;
  // The largest frame either side handles (the receiver's buffer).
  static constexpr size_t kMaxFrame = 64;
  static constexpr size_t kMaxData = kMaxFrame - kOverhead;

  struct Request {
    unsigned start = 0;
    unsigned caseId = 0;
    unsigned type = 0;
    unsigned dataLength = 0;
    const uint8_t* data = nullptr;  // inside the frame read
    unsigned checksum = 0;
    unsigned end = 0;
    unsigned computedChecksum = 0;
  };

  // Lays `packet` over `frame` and reads its fields. Throws
  // GenericException when the frame is shorter than its length byte says.
  static Request ReadRequest(Packet& packet, uint8_t* frame, size_t length);
  // Lays `packet` over `out` (kMaxFrame bytes) and writes a response to
  // `caseId` with `n` data bytes; returns its length (7 + n). Throws
  // GenericException when the data does not fit.
  static size_t BuildResponse(Packet& packet, uint8_t* out, uint8_t caseId, const uint8_t* data, size_t n);
  static uint8_t Checksum(const uint8_t* data, size_t n);

 private:
  // The fields up to and including "data_length".
  static void AddHead(Packet& packet);
  // "data" (when n > 0), "checksum" and "end".
  static void AddTail(Packet& packet, unsigned n);
};

#endif  // MAIN_KORA_FACTORY_FACTORY_FRAME_H_
