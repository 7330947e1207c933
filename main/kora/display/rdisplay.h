// The TV display: a thread that takes camera frames and shows them with the
// overlay. What exists so far is its interface to the cameras: `ready` and
// the two frame intakes. The display pipeline (driver, buffers, overlay)
// comes with the TV display; until then no display becomes ready.
#ifndef MAIN_KORA_DISPLAY_RDISPLAY_H_
#define MAIN_KORA_DISPLAY_RDISPLAY_H_

#include <atomic>

#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/device_thread.h"

struct ScMemOpsS;

class RDisplay : public DeviceThread {
 public:
  RDisplay();
  ~RDisplay() override;

  // Slots after DeviceThread's, in order.
  // Sets the display up for frames of width x height; 1 on success. No
  // display driver is driven yet: 0.
  virtual int Init(int width, int height, int format, ScMemOpsS* memops, int layers);
  virtual void SetDrawData(void* data);
  virtual void DrawDisplay(unsigned int image, bool mirror);
  virtual void DrawFB();

  // A main-camera frame; never blocks. Taken only while ready.
  void SetFrame(V4L2BUF_t* frame);
  // An in-cabin frame for the picture in picture. Taken only while ready.
  void SetFrame2(V4L2BUF_t* frame);

  // Set by a successful Init; users test it before handing frames in.
  std::atomic<bool> ready{false};
};

#endif  // MAIN_KORA_DISPLAY_RDISPLAY_H_
