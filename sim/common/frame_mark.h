// The frame mark: what the simulated driver does, painted by the simulated
// camera into each frame and read back by the simulated algorithm from the
// frame it received, so a result only follows a frame that really travelled
// through the camera path.
//
// Two rows of 64 square cells of side c = width / 80 (16 px at 1280, 24 at
// 1920), left edge 8c, top edges 2c and 3c; a 1 is luma 235, a 0 luma 16,
// chroma 128. Each row is a palindrome: cells 0-31 hold a 32-bit word, most
// significant bit first, cells 32-63 the same bits reversed, so a left-right
// mirror leaves the mark intact and a scale to another width lands it at
// that width's c.
//   row 0: magic 0xD5 (8 bits), state word (16), driver id (8)
//   row 1: frame sequence (16), CRC-16/CCITT-FALSE of the six bytes before
//          in the order painted (magic, state, id, sequence, high byte first)
#ifndef SIM_COMMON_FRAME_MARK_H_
#define SIM_COMMON_FRAME_MARK_H_

#include <cstdint>
#include <optional>
#include <string>

struct FrameMarkData {
  uint16_t state = 0;     // bits: see FrameMark::StateBit
  uint8_t id = 0;         // 0 unknown face, n registered face n - 1
  uint16_t sequence = 0;  // frame sequence of the camera

  bool operator==(const FrameMarkData& other) const {
    return state == other.state && id == other.id && sequence == other.sequence;
  }
};

class FrameMark {
 public:
  static constexpr uint8_t kMagic = 0xD5;
  static constexpr int kCells = 64;
  static constexpr uint8_t kOne = 235;
  static constexpr uint8_t kZero = 16;
  static constexpr uint8_t kChroma = 128;

  // State bits 0-8 are the bits of the algorithm's event word, 9-10 its face
  // attribute bits, 11 a face score of 600 or less.
  enum StateBit {
    kAbsent = 0,
    kEyesClosed = 1,
    kDistracted = 2,
    kYawning = 3,
    kPhone = 4,
    kSmoking = 5,
    kNoSeatbelt = 6,
    kLensCovered = 7,
    kHeadDown = 8,
    kFaceAttr0 = 9,
    kFaceAttr1 = 10,
    kLowScore = 11,
    kStateBits = 12,
  };

  // The bit of a state name ("eyes_closed" ...), or -1 for an unknown name.
  static int BitOfName(const std::string& name);
  static const char* NameOfBit(int bit);

  // The cell side for a picture width; 0 when the picture cannot carry a
  // mark (width below 160 or height below 4 cells).
  static int CellSide(int width, int height);

  // Paints the mark into an NV12 picture (Y plane of width x height, CbCr
  // plane `chroma` of width x height / 2, may be null). False when the
  // picture is too small.
  static bool Paint(uint8_t* luma, uint8_t* chroma, int width, int height, const FrameMarkData& mark);

  // Reads the mark from a luma plane: the mean of each cell's central c/2
  // square against 128; both halves of each row, the magic and the CRC must
  // agree, else no mark.
  static std::optional<FrameMarkData> Decode(const uint8_t* luma, int width, int height);
};

#endif  // SIM_COMMON_FRAME_MARK_H_
