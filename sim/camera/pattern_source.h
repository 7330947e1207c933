// A generated test picture: a left-to-right luma ramp with a block in the
// upper left (so a left-right mirror shows) and a bar moving across it.
#ifndef SIM_CAMERA_PATTERN_SOURCE_H_
#define SIM_CAMERA_PATTERN_SOURCE_H_

#include <vector>

#include "sim/camera/frame_source.h"

class PatternSource : public FrameSource {
 public:
  PatternSource(int width, int height);

  int width() const override { return mWidth; }
  int height() const override { return mHeight; }
  bool Resize(int width, int height) override;
  bool Render(uint8_t* image) override;
  std::string Describe() const override { return "pattern"; }

 private:
  void Build();

  int mWidth;
  int mHeight;
  std::vector<uint8_t> mBase;  // the still part of the picture
  unsigned long mFrame = 0;
};

#endif  // SIM_CAMERA_PATTERN_SOURCE_H_
