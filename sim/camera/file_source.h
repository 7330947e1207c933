// Pictures from a file, played in a loop: raw NV12 frames (the size is
// given) or a Y4M file with 4:2:0 frames (the size is in its header). The
// file keeps its size: another one is refused.
#ifndef SIM_CAMERA_FILE_SOURCE_H_
#define SIM_CAMERA_FILE_SOURCE_H_

#include <cstdio>
#include <memory>
#include <vector>

#include "sim/camera/frame_source.h"

class FileSource : public FrameSource {
 public:
  static constexpr size_t kMaxHeaderLine = 512;

  ~FileSource() override;

  // A ".y4m" path is read as Y4M (width and height ignored), any other as
  // raw NV12 of width x height. Null and a reason on failure.
  static std::unique_ptr<FileSource> Open(const std::string& path, int width, int height, std::string* error);

  int width() const override { return mWidth; }
  int height() const override { return mHeight; }
  bool Resize(int width, int height) override { return width == mWidth && height == mHeight; }
  bool Render(uint8_t* image) override;
  std::string Describe() const override { return mPath; }

 private:
  FileSource() = default;
  bool ReadFrame(uint8_t* image);
  bool ReadLine(std::string* line);

  std::string mPath;
  FILE* mFile = nullptr;
  bool mY4m = false;
  int mWidth = 0;
  int mHeight = 0;
  long mFirstFrame = 0;  // file offset of the first frame
  std::vector<uint8_t> mPlanar;  // one Y4M frame before interleaving
};

#endif  // SIM_CAMERA_FILE_SOURCE_H_
