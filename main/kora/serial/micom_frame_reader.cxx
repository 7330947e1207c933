#include "main/kora/serial/micom_frame_reader.h"

#include "main/kora/serial/micom_frame.h"

unsigned MicomFrameReader::NextSize() const {
  return mStep == Step::kFramed ? static_cast<unsigned>(MicomFrame::kSize) : 1u;
}

unsigned MicomFrameReader::Feed(const uint8_t* bytes, unsigned count, bool* frame) {
  *frame = false;
  // A read that did not bring what was asked (the zero-length read after a
  // line error) changes nothing.
  if (bytes == nullptr || count != NextSize()) return NextSize();
  if (mStep == Step::kHunting) {
    if (bytes[0] == MicomFrame::kTrailer) mStep = Step::kFramed;
    return NextSize();
  }
  const bool inStep = bytes[0] == MicomFrame::kHead0 && bytes[1] == MicomFrame::kHead1 &&
                      bytes[MicomFrame::kTrailerAt] == MicomFrame::kTrailer;
  if (!inStep) {
    mStep = Step::kHunting;
    return NextSize();
  }
  *frame = MicomFrame::IsValid(bytes, count);
  return NextSize();
}
