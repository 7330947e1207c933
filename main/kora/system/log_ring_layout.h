// Layout of the log ring on NAND partition 3. Bytes 0-77 belong to the
// driving-data recorder's index and are never touched here; the 46-byte log
// index follows at 78, and 266-byte frames fill the rest up to 0x700000 (the
// bytes after the last whole frame stay unused). Little-endian, serialised
// field by field; both records end in a CRC-16/CCITT-FALSE over the bytes
// before it.
//
//   index  0 spos  u32   partition offset of the oldest frame
//          4 epos  u32   where the next frame goes
//          8 last_index u32  number of the newest frame (0: none yet)
//         12 32 reserved bytes, zero
//         44 crc   u16
//   frame  0 index u32, 4 length u32 (strlen of text), 8 text[256] (NUL-
//          terminated, zeros after it), 264 crc u16
#ifndef MAIN_KORA_LOG_RING_LAYOUT_H_
#define MAIN_KORA_LOG_RING_LAYOUT_H_

#include <cstddef>
#include <cstdint>

struct LogIndex {
  uint32_t spos;
  uint32_t epos;
  uint32_t last_index;
  uint8_t reserved[32];
  uint16_t crc;
};

struct LogFrame {
  uint32_t index;
  uint32_t length;
  char text[256];
  uint16_t crc;
};

class LogRingLayout {
 public:
  static constexpr uint32_t kIndexOffset = 78;  // after the driving-data index
  static constexpr size_t kIndexSize = 46;
  static constexpr size_t kIndexCrcOffset = 44;
  static constexpr uint32_t kRingStart = kIndexOffset + kIndexSize;
  static constexpr size_t kFrameSize = 266;
  static constexpr size_t kFrameTextOffset = 8;
  static constexpr size_t kTextSize = 256;
  static constexpr size_t kFrameCrcOffset = kFrameTextOffset + kTextSize;
  static constexpr uint32_t kRingEnd = 0x700000;
  static constexpr uint32_t kSlots = (kRingEnd - kRingStart) / kFrameSize;
  // Where the frame after the last slot would begin: older firmware could
  // leave `spos` here; it means the first slot.
  static constexpr uint32_t kPastLastSlot = kRingStart + kSlots * kFrameSize;
  // A line is at most this many characters (terminator and one spare byte).
  static constexpr size_t kMaxLine = kTextSize - 2;

  // The slot after `position`, wrapping to the first.
  static uint32_t Next(uint32_t position);
  // `position` is the start of a whole slot of the ring.
  static bool IsSlot(uint32_t position);

  // The empty index: positions at the first slot, no frame, CRC set.
  static LogIndex EmptyIndex();
  // Encodes the index with a fresh CRC (also stored into `index`).
  static void EncodeIndex(LogIndex* index, uint8_t (&out)[kIndexSize]);
  // Decodes the bytes as they stand (the CRC is not checked).
  static LogIndex DecodeIndex(const uint8_t (&in)[kIndexSize]);
  // CRC over the first 44 bytes of an encoded index.
  static uint16_t IndexCrc(const uint8_t (&in)[kIndexSize]);
  // The index's positions lie on whole slots (a `spos` at kPastLastSlot is
  // taken as the first slot).
  static bool Normalise(LogIndex* index);

  // A frame numbered `number` holding `line` (cut to kMaxLine characters),
  // zeros after the text, CRC set.
  static void EncodeFrame(uint32_t number, const char* line, uint8_t (&out)[kFrameSize]);
  static LogFrame DecodeFrame(const uint8_t (&in)[kFrameSize]);
  // CRC over the first 264 bytes of an encoded frame.
  static uint16_t FrameCrc(const uint8_t (&in)[kFrameSize]);
  // Length of a decoded frame's text: up to its NUL, at most kTextSize.
  static size_t TextLength(const LogFrame& frame);
};

static_assert(LogRingLayout::kRingStart == 124, "the frame ring starts after the log index");
static_assert(LogRingLayout::kFrameCrcOffset + 2 == LogRingLayout::kFrameSize, "frame layout");
static_assert(LogRingLayout::kIndexCrcOffset + 2 == LogRingLayout::kIndexSize, "index layout");
static_assert(LogRingLayout::kSlots == 27593, "whole frames between 124 and 0x700000");
static_assert(offsetof(LogIndex, reserved) == 12 && sizeof(LogIndex::reserved) == 32, "index layout");
static_assert(offsetof(LogFrame, text) == LogRingLayout::kFrameTextOffset, "frame layout");
static_assert(sizeof(LogFrame::text) == LogRingLayout::kTextSize, "frame layout");

#endif  // MAIN_KORA_LOG_RING_LAYOUT_H_
