// Scales NV12 pictures from one size to another with libswscale (bilinear),
// into a picture buffer of its own.
#ifndef PLATFORM_NV12_SCALER_H_
#define PLATFORM_NV12_SCALER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

struct SwsContext;

class Nv12Scaler {
 public:
  Nv12Scaler() = default;
  ~Nv12Scaler();

  Nv12Scaler(const Nv12Scaler&) = delete;
  Nv12Scaler& operator=(const Nv12Scaler&) = delete;

  // Sets the sizes (all even and positive); false when libswscale refuses
  // them.
  bool Open(int inWidth, int inHeight, int inStride, int outWidth, int outHeight);
  // Scales a picture of the input size (planes at `luma` and `chroma`, rows
  // of the input stride) into the output picture.
  void Scale(const uint8_t* luma, const uint8_t* chroma);

  // The output picture: its Y plane, then its CbCr plane; rows of the output
  // width.
  const uint8_t* luma() const { return mOutput.data(); }
  const uint8_t* chroma() const { return mOutput.data() + static_cast<size_t>(mOutWidth) * mOutHeight; }

 private:
  SwsContext* mContext = nullptr;
  int mInHeight = 0;
  int mInStride = 0;
  int mOutWidth = 0;
  int mOutHeight = 0;
  std::vector<uint8_t> mOutput;
};

#endif  // PLATFORM_NV12_SCALER_H_
