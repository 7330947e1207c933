// The TV display: a thread that takes camera frames, scales each into one
// of two 720x480 NV12 display buffers on the 2D engine, lets its subclass
// draw the overlay into it, shows it on the driver's video layer, hands it
// on as the sub-stream picture and every 15th shown frame saves it as the
// web page's camera picture. With two layers a second, small video layer
// shows the in-cabin camera as a picture in picture.
//
// Buffer exchange: `filled` (the camera side) and `shown` (the display
// thread) count 0, 1, 0 ...; a frame waits when they differ. SetFrame only
// tries the frame lock, so a camera thread never waits for the overlay: a
// frame that comes while one is being drawn is dropped, and while one waits
// the next is not copied. The buffer scaled into is never the one the layer
// shows.
//
// Shut-down (ThreadStop) frees the buffers under the frame lock and the
// inset lock, so no camera thread can scale into freed memory; it frees and
// closes only what Init made, once.
#ifndef MAIN_KORA_DISPLAY_RDISPLAY_H_
#define MAIN_KORA_DISPLAY_RDISPLAY_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/display/image_canvas.h"
#include "main/kora/display/overlay_canvas.h"
#include "main/kora/device/g2d_scale.h"
#include "main/kora/device/ion_buffer.h"
#include "main/kora/system/node_fd.h"
#include "platform/disp_driver.h"

struct ScMemOpsS;

enum ZUNA_VIDEO_OUTPUT_FORMAT {
  ZUNA_VIDEO_OUTPUT_NTSC = 1,
  ZUNA_VIDEO_OUTPUT_PAL = 2,
};

class RDisplay : public DeviceThread {
 public:
  // The display buffers and the picture in picture.
  static constexpr int kWidth = 720;
  static constexpr int kHeight = 480;
  static constexpr int kInsetWidth = 240;
  static constexpr int kInsetHeight = 160;
  static constexpr int kSaveEvery = 15;
  static constexpr const char* kCameraPicture = "/tmp/res/web/camera_image.jpg";

  using YCbCr = ImageCanvas::YCbCr;

  // Where a shown picture goes as sub-stream frame: vclip true for the
  // event-clip ring (the picture before the overlay), false for the live
  // sub-stream. Bound to SubBufManager unless a test binds its own.
  using SubFrameSink = std::function<void(V4L2BUF_t* frame, bool vclip)>;
  static SubFrameSink SubBufSink();

  explicit RDisplay(SubFrameSink sink = SubBufSink(), const Clock& clock = Clock::System());
  // Clears ready, stops the thread and frees what Init made.
  ~RDisplay() override;

  // Slots after DeviceThread's, in order.
  // Sets the display up for camera frames of width x height in `format`
  // (76, NV12) with 1 or 2 layers; 1 on success, 0 when a buffer, scaler or
  // driver step fails.
  virtual int Init(int width, int height, int format, ScMemOpsS* memops, int layers);
  virtual void SetDrawData(void* data);
  // Draws the overlay into the 720x480 NV12 picture at `image`; nothing here.
  virtual void DrawDisplay(uint8_t* image, bool mirror);
  virtual void DrawFB();

  // Clears ready, then stops the thread and waits for it.
  void OnDestroy() override;
  // "RDisplay Trhead Stop": clears ready; under the frame lock asks the
  // thread to stop, frees the buffers, closes the main layer and the
  // scalers; wakes the thread. Safe on a display never initialised and when
  // called again.
  void ThreadStop() override;
  // Also wakes the thread out of its wait.
  int StopUntilExit() override;
  void Run() override;

  // A main-camera frame; never blocks on the display thread.
  void SetFrame(V4L2BUF_t* frame);
  // An in-cabin frame for the picture in picture (2 layers only).
  void SetFrame2(V4L2BUF_t* frame);

  int SetTVOutput(ZUNA_VIDEO_OUTPUT_FORMAT format);
  void SubFrame(uint32_t phys, uint8_t* virt, bool vclip);
  int disp2_open(bool inset);
  int disp2_set_video_layer(int x, int y, int w, int h, int format);
  int disp2_set_video2_layer(int x, int y, int w, int h);
  int disp2_update_video_layer(uint32_t phys);
  int disp2_close_video_layer();

  const YCbCr& colour(OverlayColour c) const { return mColours[c]; }
  const YCbCr* colours() const { return mColours; }
  float xScale() const { return mXScale; }
  float yScale() const { return mYScale; }
  int screenWidth() const { return mScreenWidth; }
  int screenHeight() const { return mScreenHeight; }
  bool videoMirror() const { return mVideoMirror; }
  bool overlayMirror() const { return mOverlayMirror; }

  // Set by a successful Init; users test it before handing frames in.
  std::atomic<bool> ready{false};

 protected:
  const Clock& clock() const { return mClock; }

 private:
  // Shows the waiting frame (the frame lock is held).
  void ShowFrame();
  // Frees the buffers and closes the layer and the scalers (frame lock held).
  void Release();
  int WriteLayer(disp_layer_config* config);

  SubFrameSink mSubFrameSink;
  const Clock& mClock;
  YCbCr mColours[kOverlayColourCount];
  bool mVideoMirror = false;
  int mLayers = 1;
  int mFilled = 0;
  int mShown = 0;
  bool mOverlayMirror = false;
  G2dScale mMainScaler;
  G2dScale mInsetScaler;
  C11Mutex<std::mutex> mFrameLock{""};
  std::mutex mInsetLock;
  std::condition_variable_any mFrameSignal;
  float mXScale = 1.125f;
  float mYScale = 1.0f;
  NodeFd mDisp;
  disp_layer_config mMainLayer;
  int mScreenWidth = 0;
  int mScreenHeight = 0;
  disp_layer_config mUiLayer;
  int mCrop[4] = {0, 0, 0, 0};
  disp_layer_config mInsetLayer;
  IonBuffer mBuffers[2];
  IonBuffer mInset;
  int mSaveCounter = 0;
  bool mFirstUpdate = true;
  bool mMainLayerSet = false;
};

#endif  // MAIN_KORA_DISPLAY_RDISPLAY_H_
