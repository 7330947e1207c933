/*
 * Encodes a packet to its wire bytes and rebuilds packets from a byte stream. Bytes given to Feed
 * build up in a buffer across calls; each complete packet joins a queue that Next empties oldest
 * first, and only the consumed bytes leave the buffer.
 */
#include "sim/algorithm/sim_packet.h"

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/byte_writer.h"

std::vector<uint8_t> SimPacket::Encode() const {
  // Four data bytes make a 24-byte packet with the end mark at offset 20.
  std::vector<uint8_t> bytes(kOverhead + data.size());
  ByteWriter writer(bytes.data(), bytes.size());
  writer.Le32(kStart);
  writer.Le32(sequence);
  writer.Le32(command);
  writer.Le32(static_cast<uint32_t>(data.size()));
  if (!data.empty()) writer.Bytes(data.data(), data.size());
  writer.Le32(kEnd);
  return bytes;
}

bool SimPacketReader::Feed(const uint8_t* data, size_t size) {
  mBuffer.insert(mBuffer.end(), data, data + size);
  size_t position = 0;
  bool ok = true;
  while (mBuffer.size() - position >= 4) {
    const uint8_t* head = mBuffer.data() + position;
    if (bytecodec::GetLe32(head) != SimPacket::kStart) {
      ++position;  // look for the start mark a byte further on
      ++mDropped;
      continue;
    }
    // The 16-byte header must be complete before the length is read; a partial one stays for the
    // next Feed.
    if (mBuffer.size() - position < 16) break;
    const uint32_t length = bytecodec::GetLe32(head + 12);
    if (length > SimPacket::kMaxLength) {
      // Everything buffered is thrown away, but packets already taken in this call stay queued.
      ok = false;
      position = mBuffer.size();
      break;
    }
    if (mBuffer.size() - position < SimPacket::kOverhead + length) break;
    // A missing end mark may mean a start mark found inside other bytes, so the scan moves on one
    // byte instead of skipping the whole length.
    if (bytecodec::GetLe32(head + 16 + length) != SimPacket::kEnd) {
      ++position;
      ++mDropped;
      continue;
    }
    SimPacket packet;
    packet.sequence = bytecodec::GetLe32(head + 4);
    packet.command = bytecodec::GetLe32(head + 8);
    packet.data.assign(head + 16, head + 16 + length);
    mPackets.push_back(std::move(packet));
    position += SimPacket::kOverhead + length;
  }
  // Bytes after the last consumed position, such as a partial packet, stay buffered.
  mBuffer.erase(mBuffer.begin(), mBuffer.begin() + static_cast<long>(position));
  return ok;
}

bool SimPacketReader::Next(SimPacket* packet) {
  if (mPackets.empty()) return false;
  *packet = std::move(mPackets.front());
  mPackets.pop_front();
  return true;
}
