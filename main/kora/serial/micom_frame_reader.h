// MicomFrameReader: finds the 17-byte frames in a serial byte stream read in
// steps whose size it chooses. Hunting, it reads single bytes up to a trailer
// 0x0F; then it reads whole frames. A framed read that does not start with
// the head 0x55 0xAA, or ends without the trailer, was out of step: it hunts
// again (the trailer rule only applies while hunting, so a checksum that
// happens to be 0x0F costs one misplaced read, not the link). A frame whose
// checksum alone is wrong is dropped and the reader stays in step.
#ifndef MAIN_KORA_SERIAL_MICOM_FRAME_READER_H_
#define MAIN_KORA_SERIAL_MICOM_FRAME_READER_H_

#include <cstdint>

class MicomFrameReader {
 public:
  enum class Step { kHunting, kFramed };

  explicit MicomFrameReader(Step start) : mStep(start) {}

  // Takes the `count` bytes of the read just completed and returns the size
  // of the next read (1 or 17). `*frame` says whether they were a whole,
  // valid frame (then `bytes` holds it).
  unsigned Feed(const uint8_t* bytes, unsigned count, bool* frame);

  Step step() const { return mStep; }
  unsigned NextSize() const;

 private:
  Step mStep;
};

#endif  // MAIN_KORA_SERIAL_MICOM_FRAME_READER_H_
