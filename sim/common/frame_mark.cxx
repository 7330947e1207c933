/*
 * Paints a readable mark of the driver state, driver id and frame sequence into an NV12 picture as
 * two rows of dark and light cells, and reads the mark back from luma. Words packs the fields, a
 * magic byte and a CRC-16 into two 32-bit words. Paint draws each word across a row with its bits
 * repeated in mirrored order. Decode averages the centre of each cell, requires the mirror to
 * match, then checks the magic and CRC before returning the fields. Both sides size the cells from
 * the picture width through CellSide.
 */
#include "sim/common/frame_mark.h"

#include <cstring>

#include "main/kora/base/byte_codec.h"

namespace {

constexpr const char* kNames[FrameMark::kStateBits] = {
    "absent", "eyes_closed", "distracted",   "yawning",   "phone",      "smoking",
    "no_seatbelt", "lens_covered", "head_down", "face_attr0", "face_attr1", "low_score",
};

constexpr int kRowWords = 2;

// The two words of a mark, as painted.
void Words(const FrameMarkData& mark, uint32_t words[kRowWords]) {
  // The CRC covers six bytes: magic, state high and low, id, and sequence high and low. The first
  // four bytes fill word 0, and the sequence shares word 1 with the CRC, so only the low 16 bits
  // of the sequence are marked.
  uint8_t bytes[6] = {FrameMark::kMagic,
                      static_cast<uint8_t>(mark.state >> 8),
                      static_cast<uint8_t>(mark.state),
                      mark.id,
                      static_cast<uint8_t>(mark.sequence >> 8),
                      static_cast<uint8_t>(mark.sequence)};
  const uint16_t crc = bytecodec::Crc16CcittFalse(bytes, sizeof(bytes));
  words[0] = bytecodec::GetBe32(bytes);
  words[1] = (static_cast<uint32_t>(mark.sequence) << 16) | crc;
}

// Whether cell `index` of a row holding `word` is a 1.
bool CellBit(uint32_t word, int index) {
  // Cell 0 and the last cell both carry the word's top bit, so in the first 64 cells each bit
  // appears twice, mirrored about the centre.
  const int bit = index < 32 ? index : FrameMark::kCells - 1 - index;
  return ((word >> (31 - bit)) & 1u) != 0;
}

}  // namespace

int FrameMark::BitOfName(const std::string& name) {
  for (int bit = 0; bit < kStateBits; ++bit) {
    if (name == kNames[bit]) return bit;
  }
  return -1;
}

const char* FrameMark::NameOfBit(int bit) { return bit >= 0 && bit < kStateBits ? kNames[bit] : ""; }

int FrameMark::CellSide(int width, int height) {
  // The cell side is width/80, so 16 at 1280x720. A picture narrower than 160 pixels, or shorter
  // than four cells, gets no mark.
  if (width < 160 || height <= 0) return 0;
  const int side = width / 80;
  if (height < 4 * side) return 0;
  return side;
}

bool FrameMark::Paint(uint8_t* luma, uint8_t* chroma, int width, int height, const FrameMarkData& mark) {
  const int c = CellSide(width, height);
  if (c == 0 || luma == nullptr) return false;
  uint32_t words[kRowWords];
  Words(mark, words);
  for (int row = 0; row < kRowWords; ++row) {
    // Rows start two cells down and eight cells in from the left, so at 1280 wide the first row
    // begins at y = 32, x = 128.
    const int top = (2 + row) * c;
    for (int cell = 0; cell < kCells; ++cell) {
      const uint8_t value = CellBit(words[row], cell) ? kOne : kZero;
      const int left = (8 + cell) * c;
      for (int y = top; y < top + c; ++y) std::memset(luma + static_cast<size_t>(y) * width + left, value, c);
    }
    if (chroma != nullptr) {
      // The chroma rows under the mark's rows, across the whole mark.
      const int left = 8 * c;
      // Chroma has one row for every two luma rows, so the luma span top..top+c maps to rows top/2
      // up to (top+c+1)/2, rounding up when the side is odd.
      for (int y = top / 2; y < (top + c + 1) / 2; ++y) {
        std::memset(chroma + static_cast<size_t>(y) * width + left, kChroma, static_cast<size_t>(kCells) * c);
      }
    }
  }
  return true;
}

std::optional<FrameMarkData> FrameMark::Decode(const uint8_t* luma, int width, int height) {
  const int c = CellSide(width, height);
  if (c == 0 || luma == nullptr) return std::nullopt;
  // Only the centre half of each cell is averaged, which skips edges that scaling or blur may
  // smear; with c = 16 it reads an 8x8 square inset by 4.
  const int inner = c / 2 > 0 ? c / 2 : 1;
  const int inset = (c - inner) / 2;
  uint32_t words[kRowWords] = {};
  for (int row = 0; row < kRowWords; ++row) {
    bool bits[kCells];
    const int top = (2 + row) * c + inset;
    for (int cell = 0; cell < kCells; ++cell) {
      const int left = (8 + cell) * c + inset;
      unsigned sum = 0;
      for (int y = top; y < top + inner; ++y) {
        const uint8_t* line = luma + static_cast<size_t>(y) * width + left;
        for (int x = 0; x < inner; ++x) sum += line[x];
      }
      // A cell counts as a 1 when its mean luma is above 128.
      bits[cell] = sum > 128u * inner * inner;
    }
    for (int cell = 0; cell < 32; ++cell) {
      // Any mismatch between a cell and its mirror rejects the mark before the magic and CRC are
      // checked.
      if (bits[cell] != bits[kCells - 1 - cell]) return std::nullopt;
      words[row] = (words[row] << 1) | (bits[cell] ? 1u : 0u);
    }
  }
  uint8_t bytes[6];
  bytecodec::PutBe32(bytes, words[0]);
  bytecodec::PutBe16(bytes + 4, static_cast<uint16_t>(words[1] >> 16));
  if (bytes[0] != kMagic) return std::nullopt;
  if (bytecodec::Crc16CcittFalse(bytes, sizeof(bytes)) != static_cast<uint16_t>(words[1])) return std::nullopt;
  FrameMarkData mark;
  mark.state = bytecodec::GetBe16(bytes + 1);
  mark.id = bytes[3];
  mark.sequence = bytecodec::GetBe16(bytes + 4);
  return mark;
}
