// The algorithm protocol's packet as the simulated algorithm frames it: a
// little-endian header ("SCPI", sequence, command, length), the data and
// "ECPI". SimPacketReader collects packets from a byte stream: it finds a
// start mark byte by byte, refuses a length that a 65,536-byte receiver
// cannot hold and drops a packet without its end mark.
#ifndef SIM_ALGORITHM_SIM_PACKET_H_
#define SIM_ALGORITHM_SIM_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

struct SimPacket {
  static constexpr uint32_t kStart = 0x49504353;
  static constexpr uint32_t kEnd = 0x49504345;
  static constexpr size_t kOverhead = 20;
  static constexpr uint32_t kMaxLength = 65536 - kOverhead;

  uint32_t sequence = 0;
  uint32_t command = 0;
  std::vector<uint8_t> data;

  uint16_t Id() const { return static_cast<uint16_t>(command & 0xFFFF); }
  uint16_t Kind() const { return static_cast<uint16_t>(command >> 16); }
  // The packet's bytes on the wire.
  std::vector<uint8_t> Encode() const;
};

class SimPacketReader {
 public:
  // Adds received bytes; false when the stream cannot go on (a length over
  // the limit): the connection must be dropped.
  bool Feed(const uint8_t* data, size_t size);
  // Takes the oldest complete packet; false when there is none.
  bool Next(SimPacket* packet);
  size_t Buffered() const { return mBuffer.size(); }
  size_t Dropped() const { return mDropped; }

 private:
  std::vector<uint8_t> mBuffer;
  std::deque<SimPacket> mPackets;
  size_t mDropped = 0;
};

#endif  // SIM_ALGORITHM_SIM_PACKET_H_
