// Owner of one descriptor of the 2D engine (/dev/g2d): copies an NV12 image
// in physically contiguous memory into another, scaled (stretch-blit) or at
// the same size mirrored left to right (blit with horizontal flip). All
// addresses are physical addresses of ION buffers; the CbCr plane of each
// image lies at Y + width x height. It never touches pixels itself.
#ifndef MAIN_KORA_G2D_SCALE_H_
#define MAIN_KORA_G2D_SCALE_H_

class G2dScale {
 public:
  G2dScale() = default;
  virtual ~G2dScale();

  G2dScale(const G2dScale&) = delete;
  G2dScale& operator=(const G2dScale&) = delete;

  // Opens "/dev/g2d" read/write; false (and "Can't open G2D driver!!!") on
  // failure.
  bool Open();
  // False when never opened; true without closing while the descriptor is
  // below 1; otherwise closes it. `opened` stays set.
  bool Close();
  // Passes request 80 (blit) or 82 (stretch-blit) to the driver; any other
  // number is refused without reaching it.
  bool call(int request, void* arg);
  // Blit with horizontal flip of src (sw x sh) into dst (dw x dh) at (0, 0).
  void Mirror(unsigned src, unsigned dst, int sw, int sh, int dw, int dh);
  // Stretch-blit of src (sw x sh) onto the whole of dst (dw x dh), flipped
  // when `mirror`.
  void Scale(unsigned src, unsigned dst, bool mirror, int sw, int sh, int dw, int dh);

  bool opened() const { return mOpened; }
  int descriptor() const { return mFd; }

 private:
  int mFd = -1;
  bool mOpened = false;
};

#endif  // MAIN_KORA_G2D_SCALE_H_
