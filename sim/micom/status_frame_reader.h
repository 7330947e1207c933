// StatusFrameReader: the driver-monitoring status the box puts on the CAN
// bus, read back as a person at the bus would: the first frame
// (`can_tx_id1`) names the flags of its bytes 0 and 1 and carries the
// driver name's first two bytes, the second (`can_tx_id2`) the other eight.
// A pair is complete when the second follows a first.
#ifndef SIM_MICOM_STATUS_FRAME_READER_H_
#define SIM_MICOM_STATUS_FRAME_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>

class StatusFrameReader {
 public:
  StatusFrameReader(uint32_t firstId, uint32_t secondId) : mFirstId(firstId), mSecondId(secondId) {}

  // One received frame (identifier without its flag bits, data and length);
  // true when it completed a pair, which flags() and Name() then describe.
  bool Take(uint32_t id, const uint8_t* data, size_t length);
  // Whether `id` is one of the two status identifiers.
  bool IsStatus(uint32_t id) const { return id != 0 && (id == mFirstId || id == mSecondId); }

  // The first frame's bytes 0 (low) and 1 (high).
  uint16_t flags() const { return mFlags; }
  // "drowsiness, absence" ("none" when no flag is set).
  static std::string Describe(uint16_t flags);
  // The driver name up to its first zero byte, unprintable bytes as '.'.
  std::string Name() const;

 private:
  uint32_t mFirstId;
  uint32_t mSecondId;
  uint16_t mFlags = 0;
  uint8_t mName[10] = {};
  bool mHaveFirst = false;
};

#endif  // SIM_MICOM_STATUS_FRAME_READER_H_
