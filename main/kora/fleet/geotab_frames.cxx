/*
 * Builds the frames sent to the Geotab unit and parses the MIME and device-data frames it sends
 * back. Each built frame starts with kStart, a type byte and a length byte. Close then adds a
 * two-byte Fletcher16 check over everything before it, low byte first, and kEnd. MimeBlocks splits
 * a long body into a 256-byte first block and numbered follow-up blocks, and ParseMime takes such
 * blocks apart.
 */
#include "main/kora/fleet/geotab_frames.h"

#include <algorithm>

#include "main/kora/base/byte_codec.h"
#include "main/kora/fleet/fms_common.h"

namespace {
constexpr uint8_t kTypeConfirm = 0x81;
constexpr uint8_t kTypeHeartbeat = 0x85;
constexpr uint8_t kTypeEvent = 0x80;
constexpr uint8_t kTypeBinAck = 0x22;
constexpr uint8_t kTypeSnapshot = 0x82;
constexpr uint8_t kTypeMime = 0x86;
// The first block's length byte: from the sequence to the last body byte.
constexpr uint8_t kFirstBlockLength = 0xFA;
// Position of the check in the first block.
constexpr size_t kFirstBlockCheck = 253;
// The unit's MIME block: 02 23 length, then `length` bytes from the
// sequence, the check and the end.
constexpr size_t kMimeHead = 3;
// The two check bytes and the end byte.
constexpr size_t kTail = 3;
// Device data: the flags at 22, then check and end.
constexpr size_t kDeviceDataFlags = 22;
constexpr char kAckType[] = "text/ack";
}  // namespace

// Each entry is a code byte and a group byte; EventControl and EventId take an index into this
// table.
const GeotabFrames::Event GeotabFrames::kEventCodes[kEvents] = {
    {0x21, 0x89},  // drowsiness
    {0x20, 0x89},  // distraction
    {0x19, 0x8A},  // yawning
    {0x1E, 0x89},  // phone
    {0x1D, 0x89},  // smoking
    {0x4E, 0x89},  // device error
    {0x4D, 0x89},  // camera covered
    {0x26, 0x89},  // driver not in the face-ID list
};

void GeotabFrames::Close(GeotabFrame& frame) {
  const int check = Fletcher16(frame.data(), static_cast<int>(frame.size()));
  frame.push_back(static_cast<uint8_t>(check & 0xFF));
  frame.push_back(static_cast<uint8_t>(check >> 8));
  frame.push_back(kEnd);
}

// Recomputes the check over all but the last three bytes and compares both check bytes; the end
// byte is not compared.
bool GeotabFrames::CheckCRC(const uint8_t* frame, size_t len) {
  if (len < kTail) return false;
  const int check = Fletcher16(frame, static_cast<int>(len - kTail));
  return frame[len - 3] == (check & 0xFF) && frame[len - 2] == (check >> 8);
}

GeotabFrame GeotabFrames::HandshakeConfirm() {
  GeotabFrame frame = {kStart, kTypeConfirm, 0x04, 0x8B, 0x10, 0x07, 0x00};
  Close(frame);
  return frame;
}

GeotabFrame GeotabFrames::Heartbeat() {
  GeotabFrame frame = {kStart, kTypeHeartbeat, 0x00};
  Close(frame);
  return frame;
}

// Length 0x06 counts code, group, the on flag and three zero bytes.
GeotabFrame GeotabFrames::EventControl(int index, bool on) {
  const Event& e = kEventCodes[index];
  GeotabFrame frame = {kStart, kTypeEvent, 0x06, e.code, e.group, static_cast<uint8_t>(on ? 1 : 0), 0, 0, 0};
  Close(frame);
  return frame;
}

GeotabFrame GeotabFrames::BlockAck() {
  GeotabFrame frame = {kStart, kTypeBinAck, 0x04, 0x01, 0x00, 0x00, 0x00};
  Close(frame);
  return frame;
}

// Code in the low byte, group in the high byte: entry {0x21, 0x89} gives 0x8921.
uint16_t GeotabFrames::EventId(int index) {
  return static_cast<uint16_t>(kEventCodes[index].code | (kEventCodes[index].group << 8));
}

// Length 0x0A counts "VEX1", the little-endian time at 7..10 and the event id at 11..12.
GeotabFrame GeotabFrames::SnapshotHeader(uint32_t time2002, uint16_t eventId) {
  GeotabFrame frame = {kStart, kTypeSnapshot, 0x0A, 'V', 'E', 'X', '1', 0, 0, 0, 0, 0, 0};
  bytecodec::PutLe32(&frame[7], time2002);
  bytecodec::PutLe16(&frame[11], eventId);
  Close(frame);
  return frame;
}

std::vector<GeotabFrame> GeotabFrames::MimeBlocks(const std::string& type, const uint8_t* body, size_t len) {
  std::vector<GeotabFrame> blocks;
  // 253 zero-filled bytes before the check, 256 in all; 0xFA counts positions 3 to 252. After
  // sequence 0, the type length, the type and a little-endian total, as much body as fits follows.
  // With type "text/ack" the body starts at 17 and up to 236 bytes fit.
  GeotabFrame first(kFirstBlockCheck, 0);
  first[0] = kStart;
  first[1] = kTypeMime;
  first[2] = kFirstBlockLength;
  first[3] = 0;
  first[4] = static_cast<uint8_t>(type.size());
  size_t at = 5;
  for (char c : type) first[at++] = static_cast<uint8_t>(c);
  bytecodec::PutLe32(&first[at], static_cast<uint32_t>(len));
  at += 4;
  const size_t head = std::min(len, kFirstBlockCheck - at);
  for (size_t i = 0; i < head; ++i) first[at + i] = body[i];
  Close(first);
  blocks.push_back(std::move(first));
  uint8_t sequence = 1;
  // The rest goes in blocks of at most kMaxBody bytes, numbered from 1, each with a length of n +
  // 1 to count the sequence byte.
  for (size_t offset = head; offset < len; offset += kMaxBody, ++sequence) {
    const size_t n = std::min(kMaxBody, len - offset);
    GeotabFrame block;
    block.reserve(n + 7);
    block.assign({kStart, kTypeMime, static_cast<uint8_t>(n + 1), sequence});
    block.insert(block.end(), body + offset, body + offset + n);
    Close(block);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

// One sequence-0 block: its length is 1 sequence + 1 type length + 8 type + 4 total + the JSON,
// which is the JSON size plus 14. Above 255 an empty frame is returned, so JSON of 242 bytes or
// more is refused.
GeotabFrame GeotabFrames::Ack(const std::string& json) {
  const size_t typeLength = sizeof(kAckType) - 1;
  const size_t length = json.size() + 6 + typeLength;
  if (length > 0xFF) return {};
  GeotabFrame frame;
  frame.reserve(length + 6);
  frame.assign({kStart, kTypeMime, static_cast<uint8_t>(length), 0, static_cast<uint8_t>(typeLength)});
  frame.insert(frame.end(), kAckType, kAckType + typeLength);
  uint8_t total[4];
  bytecodec::PutLe32(total, static_cast<uint32_t>(json.size()));
  frame.insert(frame.end(), total, total + 4);
  frame.insert(frame.end(), json.begin(), json.end());
  Close(frame);
  return frame;
}

// The length byte at 2 counts from the sequence at 3 to the last body byte, and the frame must
// also hold three tail bytes. Sequence 0 carries type and total before its body; any other
// sequence is body only.
bool GeotabFrames::ParseMime(const uint8_t* frame, size_t len, GeotabMimeBlock* out) {
  if (len < kMimeHead + kTail + 1) return false;
  const size_t content = frame[2];
  if (content < 1 || kMimeHead + content + kTail > len) return false;
  const size_t end = kMimeHead + content;  // one past the last body byte
  *out = GeotabMimeBlock();
  out->sequence = frame[3];
  if (out->sequence != 0) {
    out->body = frame + 4;
    out->bodyLength = end - 4;
    return true;
  }
  if (end < 5) return false;
  const size_t typeLength = frame[4];
  const size_t bodyAt = 5 + typeLength + 4;
  if (bodyAt > end) return false;
  out->type.assign(reinterpret_cast<const char*>(frame + 5), typeLength);
  out->total = bytecodec::GetLe32(frame + 5 + typeLength);
  out->body = frame + bodyAt;
  out->bodyLength = end - bodyAt;
  return true;
}

// The length byte must reach the flags at 22 (at least 20), and the frame must hold it plus the
// tail; bytes 18..21 are not read.
bool GeotabFrames::ParseDeviceData(const uint8_t* frame, size_t len, GeotabDeviceData* out) {
  if (len < kDeviceDataFlags + 1 + kTail || kMimeHead + frame[2] + kTail > len) return false;
  if (frame[2] + kMimeHead < kDeviceDataFlags + 1) return false;
  out->time = bytecodec::GetLe32(frame + 3);
  out->latitude = static_cast<int32_t>(bytecodec::GetLe32(frame + 7));
  out->longitude = static_cast<int32_t>(bytecodec::GetLe32(frame + 11));
  out->speed = frame[15];
  out->rpm = bytecodec::GetLe16(frame + 16);
  out->flags = frame[kDeviceDataFlags];
  return true;
}
