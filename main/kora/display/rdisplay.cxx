/*
 * Drives the TV display thread. Camera frames are scaled into two alternating NV12 buffers, and
 * Run shows each filled buffer: it draws the overlay, points the driver's main video layer at the
 * buffer and passes it to the sub-frame sink. Init releases any earlier set-up, then allocates the
 * buffers, opens the scalers and the display node, switches the TV output and configures the
 * layers. Release undoes this, and ThreadStop, Init and the destructor call it while holding the
 * frame lock and then the inset lock. SetFrame and Run share mFilled and mShown under the frame
 * lock, and mFrameSignal wakes Run.
 */
#include "main/kora/display/rdisplay.h"

#include <fcntl.h>
#include <linux/fb.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/display/gx_draw.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/record/sub_buf_manager.h"

namespace {

constexpr char kSourceName[] = "display/rdisplay.cxx";
constexpr char kDispNode[] = "/dev/disp";
constexpr char kFbNode[] = "/dev/fb0";
// A 720x480 NV12 picture is 345600 luma bytes plus half that again for the interleaved CbCr plane,
// 518400 bytes in all. The inset is 240 * 160 * 3 / 2 = 57600 bytes.
constexpr uint32_t kBufferSize = RDisplay::kWidth * RDisplay::kHeight * 3 / 2;
constexpr uint32_t kInsetSize = RDisplay::kInsetWidth * RDisplay::kInsetHeight * 3 / 2;

// Crop values are in 32.32 fixed point, so 720 becomes 720 << 32.
int64_t Fixed32(int value) { return static_cast<int64_t>(value) << 32; }

// A w x h semi-planar YUV 4:2:0 buffer at `phys` (the CbCr plane right after
// the luma), cropped at (x, y, w, h).
void DescribeSemiPlanar(disp_fb_info* fb, uint64_t phys, int x, int y, int w, int h, int format) {
  fb->addr[0] = phys;
  // With w 720 and h 480, the CbCr plane starts 345600 bytes after phys. The chroma size of
  // 360x240 is one sample pair per 2x2 block.
  fb->addr[1] = phys + static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  fb->addr[2] = 0;
  fb->size[0] = {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
  fb->size[1] = {static_cast<uint32_t>(w / 2), static_cast<uint32_t>(h / 2)};
  fb->size[2] = fb->size[1];
  fb->format = format;
  fb->color_space = DISP_YCC;
  fb->crop = {Fixed32(x), Fixed32(y), Fixed32(w), Fixed32(h)};
}

bool PhoneConnected() {
  SharedManager* manager = Singleton<SharedManager>::Peek();
  // A missing manager or missing shared memory counts as not connected.
  const SharedData* board = manager != nullptr ? manager->GetMemory() : nullptr;
  return board != nullptr && board->GetSmartPhoneConnected();
}

}  // namespace

// The trailing %s is filled with an empty argument, so a call can pass a format with no further
// arguments.
#define DISPLAY_ERROR(format, ...)                                                                                 \
  DeviceDebug::Print(DeviceDebug::Bold, DeviceDebug::Red, DeviceDebug::Default, "%s:%s:%d: error: " format "%s\n", \
                     kSourceName, __func__, __LINE__, ##__VA_ARGS__, "")

RDisplay::SubFrameSink RDisplay::SubBufSink() {
  // The sink captures nothing and looks up SubBufManager on every call.
  return [](V4L2BUF_t* frame, bool vclip) {
    if (vclip) {
      SubBufManager::Instance()->SetVclipSubFrame(frame);
    } else {
      SubBufManager::Instance()->SetSubFrame(frame);
    }
  };
}

RDisplay::RDisplay(SubFrameSink sink, const Clock& clock) : mSubFrameSink(std::move(sink)), mClock(clock) {
  SetClassname(kSourceName);
  // Colours are listed in OverlayColour order and converted once to YCbCr, so the overlay can draw
  // them straight into NV12.
  const int rgb[kOverlayColourCount][3] = {{255, 0, 0}, {0, 255, 0},   {0, 0, 255},
                                           {255, 255, 0}, {0, 0, 0}, {255, 255, 255}};
  for (int c = 0; c < kOverlayColourCount; ++c) {
    ConvertRGB2YCbCr(rgb[c][0], rgb[c][1], rgb[c][2], &mColours[c].y, &mColours[c].cb, &mColours[c].cr);
  }
  std::memset(&mMainLayer, 0, sizeof(mMainLayer));
  std::memset(&mUiLayer, 0, sizeof(mUiLayer));
  std::memset(&mInsetLayer, 0, sizeof(mInsetLayer));
}

RDisplay::~RDisplay() {
  // Clearing ready first turns away new frames. The locks are then taken in the same order as in
  // Init and ThreadStop (frame before inset), so these paths cannot deadlock each other.
  ready = false;
  StopUntilExit();
  std::lock_guard<C11Mutex<std::mutex>> lock(mFrameLock);
  std::lock_guard<std::mutex> inset(mInsetLock);
  Release();
}

int RDisplay::Init(int width, int height, int format, ScMemOpsS* /*memops*/, int layers) {
  {
    // A second set-up starts from nothing.
    ready = false;
    // Taking both locks waits for any scale still running in SetFrame or SetFrame2 before its
    // buffers are freed.
    std::lock_guard<C11Mutex<std::mutex>> lock(mFrameLock);
    std::lock_guard<std::mutex> inset(mInsetLock);
    Release();
  }
  const calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  // Fixed values for the xScale and yScale getters; they replace the constructor's 1.125 and 1.0.
  mXScale = 0.5625f;
  mYScale = 0.6666667f;

  // The 1280x720 camera's frames reach the display unmirrored.
  const bool mirror = conf->Miscellaneous.MirrorDisplay;
  mOverlayMirror = mirror;
  // Example: with MirrorDisplay set, a 1280x720 camera gives a video mirror of false and an
  // overlay mirror of true; any other size mirrors both.
  mVideoMirror = (width == 1280 && height == 720) ? !mirror : mirror;
  std::printf("disp osd %d video %d\n", mOverlayMirror ? 1 : 0, mVideoMirror ? 1 : 0);

  // The counters restart at 0, so the first frame goes into buffer 0 and the first shown frame is
  // saved.
  mLayers = layers;
  mFilled = 0;
  mShown = 0;
  mSaveCounter = 0;
  mFirstUpdate = true;

  // Every early return leaves ready false, so SetFrame and SetFrame2 ignore frames.
  if (!mBuffers[0].Allocate(kBufferSize) || !mBuffers[1].Allocate(kBufferSize)) {
    std::printf("MION !! Error !!\n");
    return 0;
  }
  if (layers > 1 && !mInset.Allocate(kInsetSize)) {
    std::printf("Rear MION !! Error !!\n");
    return 0;
  }
  if (!mMainScaler.Open()) return 0;
  if (!disp2_open(layers > 1)) return 0;
  // SetTVOutput replaces the screen size that disp2_open read, so the layers below are placed on a
  // 720x480 or 720x576 screen.
  SetTVOutput(conf->Miscellaneous.VideoOutFormat != 0 ? ZUNA_VIDEO_OUTPUT_PAL : ZUNA_VIDEO_OUTPUT_NTSC);
  // The main layer's crop is always the 720x480 buffer, because the scaler fits every camera frame
  // to it.
  if (!disp2_set_video_layer(0, 0, kWidth, kHeight, format)) return 0;
  if (layers > 1) {
    if (!mInsetScaler.Open()) return 0;
    if (!disp2_set_video2_layer(0, 0, kInsetWidth, kInsetHeight)) return 0;
  }
  ready = true;
  return 1;
}

void RDisplay::SetDrawData(void* /*data*/) {}

void RDisplay::DrawDisplay(uint8_t* /*image*/, bool /*mirror*/) {}

void RDisplay::DrawFB() {}

int RDisplay::WriteLayer(disp_layer_config* config) {
  // The layer config is passed by pointer in args[1]. Any non-negative ioctl result counts as
  // success.
  unsigned long args[4] = {0, reinterpret_cast<unsigned long>(config), 1, 0};
  return DeviceNodes::Ioctl(mDisp.get(), DISP_LAYER_SET_CONFIG, args) >= 0 ? 1 : 0;
}

int RDisplay::disp2_open(bool inset) {
  if (!mDisp.Open(kDispNode, O_RDWR)) return 0;
  if (inset) {
    // The user-interface layer becomes fully transparent.
    std::memset(&mUiLayer, 0, sizeof(mUiLayer));
    mUiLayer.channel = 1;
    mUiLayer.layer_id = 0;
    unsigned long args[4] = {0, reinterpret_cast<unsigned long>(&mUiLayer), 1, 0};
    // The current config is read first, so only the zorder, the alpha and the buffer format and
    // flags change. Zorder 7 places this layer above the video layers at 2 and 3.
    DeviceNodes::Ioctl(mDisp.get(), DISP_LAYER_GET_CONFIG, args);
    mUiLayer.info.zorder = 7;
    mUiLayer.info.alpha_mode = 1;
    mUiLayer.info.alpha_value = 0;
    mUiLayer.info.fb.format = 0;
    mUiLayer.info.fb.flags = 0;
    WriteLayer(&mUiLayer);
  }
  unsigned long args[4] = {0, 0, 0, 0};
  // The ioctl results are taken as the screen size.
  mScreenWidth = DeviceNodes::Ioctl(mDisp.get(), DISP_GET_SCN_WIDTH, args);
  mScreenHeight = DeviceNodes::Ioctl(mDisp.get(), DISP_GET_SCN_HEIGHT, args);
  return 1;
}

int RDisplay::SetTVOutput(ZUNA_VIDEO_OUTPUT_FORMAT format) {
  const bool pal = format == ZUNA_VIDEO_OUTPUT_PAL;
  unsigned long args[4] = {0, DISP_OUTPUT_TYPE_TV, static_cast<unsigned long>(pal ? DISP_TV_MOD_PAL : DISP_TV_MOD_NTSC),
                           0};
  const bool switched = DeviceNodes::Ioctl(mDisp.get(), DISP_DEVICE_SWITCH, args) >= 0;
  // The size is set from the mode even when the switch fails: 720x576 for PAL, 720x480 for NTSC.
  mScreenWidth = 720;
  mScreenHeight = pal ? 576 : 480;

  NodeFd fb;
  if (!fb.Open(kFbNode, O_RDWR)) {
    DISPLAY_ERROR("fbdev open");
    return 0;
  }
  fb_var_screeninfo var;
  std::memset(&var, 0, sizeof(var));
  if (DeviceNodes::Ioctl(fb.get(), FBIOGET_VSCREENINFO, &var) < 0) {
    DISPLAY_ERROR("fbdev ioctl(FSCREENINFO)");
    return 0;
  }
  var.xres = var.xres_virtual = static_cast<uint32_t>(mScreenWidth);
  var.yres = var.yres_virtual = static_cast<uint32_t>(mScreenHeight);
  var.bits_per_pixel = 32;
  DeviceNodes::Ioctl(fb.get(), FBIOPUT_VSCREENINFO, &var);
  DeviceNodes::Ioctl(fb.get(), FBIOGET_VSCREENINFO, &var);
  // Returns 1 only when the device switch succeeded and the framebuffer could be opened and read.
  return switched ? 1 : 0;
}

int RDisplay::disp2_set_video_layer(int x, int y, int w, int h, int format) {
  std::memset(&mMainLayer, 0, sizeof(mMainLayer));
  disp_layer_info& info = mMainLayer.info;
  info.mode = LAYER_MODE_BUFFER;
  info.zorder = 2;
  info.alpha_mode = 1;
  info.alpha_value = 255;
  info.screen_win = {x, y, static_cast<uint32_t>(mScreenWidth), static_cast<uint32_t>(mScreenHeight)};
  // The CbCr plane follows the buffer's own w x h luma (also in PAL, where
  // the screen is higher than the buffer).
  DescribeSemiPlanar(&info.fb, mBuffers[0].phys(), x, y, w, h, format);
  mMainLayer.enable = true;
  mMainLayer.channel = 0;
  mMainLayer.layer_id = 0;
  // mCrop keeps w and h for disp2_update_video_layer, which recomputes the CbCr address of each
  // new buffer from them.
  mCrop[0] = x;
  mCrop[1] = y;
  mCrop[2] = w;
  mCrop[3] = h;
  std::printf("dis p %llx p2 %llx w %d s %d\n", static_cast<unsigned long long>(info.fb.addr[0]),
              static_cast<unsigned long long>(info.fb.addr[1]), w, mScreenWidth);
  // Release disables the main layer only once this flag is set.
  mMainLayerSet = true;
  return WriteLayer(&mMainLayer);
}

int RDisplay::disp2_set_video2_layer(int x, int y, int w, int h) {
  std::memset(&mInsetLayer, 0, sizeof(mInsetLayer));
  disp_layer_info& info = mInsetLayer.info;
  info.mode = LAYER_MODE_BUFFER;
  info.zorder = 3;
  info.alpha_mode = 1;
  info.alpha_value = 255;
  // Places the inset in the lower-right third. On a 720x480 screen the window is 240x160 at (440,
  // 285), leaving 40 pixels to the right and 35 below. On PAL it is 240x192 at (440, 349).
  info.screen_win = {mScreenWidth * 2 / 3 - 40, mScreenHeight * 2 / 3 - 35, static_cast<uint32_t>(mScreenWidth / 3),
                     static_cast<uint32_t>(mScreenHeight / 3)};
  DescribeSemiPlanar(&info.fb, mInset.phys(), x, y, w, h, DISP_FORMAT_YUV420_SP_UVUV);
  mInsetLayer.enable = true;
  mInsetLayer.channel = 0;
  mInsetLayer.layer_id = 1;
  std::printf("disp2_set_video2_layer %d %d \n", mScreenWidth / 3, mScreenHeight / 3);
  return WriteLayer(&mInsetLayer);
}

int RDisplay::disp2_update_video_layer(uint32_t phys) {
  disp_fb_info& fb = mMainLayer.info.fb;
  fb.addr[0] = phys;
  // Only the plane addresses change; every other field stays as disp2_set_video_layer wrote it.
  // The CbCr address is phys + 720 * 480 = phys + 345600.
  fb.addr[1] = static_cast<uint64_t>(phys) + static_cast<uint64_t>(mCrop[2]) * static_cast<uint64_t>(mCrop[3]);
  fb.addr[2] = 0;
  if (mFirstUpdate) {
    mMainLayer.enable = true;
    mFirstUpdate = false;
  }
  return WriteLayer(&mMainLayer);
}

int RDisplay::disp2_close_video_layer() {
  mMainLayer.enable = false;
  return WriteLayer(&mMainLayer);
}

void RDisplay::SetFrame(V4L2BUF_t* frame) {
  if (!ready) return;
  std::unique_lock<C11Mutex<std::mutex>> lock(mFrameLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    DeviceDebug::Print(DeviceDebug::White, "rdisplay drop set frame%s\n", "");
    return;
  }
  // ThreadStop clears ready and then frees the buffers under this lock, so ready is tested again
  // once the lock is held.
  if (!ready) return;  // stopped meanwhile: the buffers are gone
  // Trace: with filled 0 and shown 0, the frame is scaled into buffer 0 and filled becomes 1.
  // Later frames are skipped until Run shows buffer 0 and sets shown to 1; the next frame then
  // goes into buffer 1.
  if (mFilled == mShown) {
    mMainScaler.Scale(frame->phy_y, mBuffers[mShown].phys(), mVideoMirror, static_cast<int>(frame->width),
                      static_cast<int>(frame->height), kWidth, kHeight);
    mFilled = (mFilled + 1) % 2;
  }
  // Unlocking before notifying lets Run take the lock as soon as it wakes.
  lock.unlock();
  mFrameSignal.notify_one();
}

void RDisplay::SetFrame2(V4L2BUF_t* frame) {
  if (!ready || mLayers < 2) return;
  std::lock_guard<std::mutex> lock(mInsetLock);
  // The inset lock is the one ThreadStop holds while freeing mInset, so ready and the buffer are
  // tested again under it.
  if (!ready || !mInset.held()) return;
  // The inset is never mirrored. Its layer always shows this one buffer, so each frame overwrites
  // the picture on screen.
  mInsetScaler.Scale(frame->phy_y, mInset.phys(), false, static_cast<int>(frame->width),
                     static_cast<int>(frame->height), kInsetWidth, kInsetHeight);
}

void RDisplay::Run() {
  while (!IsStopping()) {
    std::unique_lock<C11Mutex<std::mutex>> lock(mFrameLock);
    // The predicate is tested under the frame lock, the same lock SetFrame updates mFilled under,
    // so a frame signalled just before the wait is not missed. The one-second limit makes the loop
    // recheck IsStopping.
    const bool woken = mFrameSignal.wait_for(lock, std::chrono::seconds(1),
                                             [this] { return IsStopping() || (ready && mFilled != mShown); });
    if (!woken) continue;  // no frame for a second: the last picture stays
    if (IsStopping()) break;
    // ShowFrame runs with the frame lock held, so SetFrame's try-lock fails and drops camera
    // frames for the whole draw.
    ShowFrame();
  }
}

void RDisplay::ShowFrame() {
  const int i = mShown;
  uint8_t* virt = mBuffers[i].virt();
  const uint32_t phys = mBuffers[i].phys();
  ConfigManager* config = ConfigManager::Instance();
  // The event-clip copy is taken before DrawDisplay, so it carries no overlay.
  if (config->GetCalibConf()->Miscellaneous.Snapshot_option == 1) SubFrame(phys, virt, true);
  DrawDisplay(virt, mOverlayMirror);
  disp2_update_video_layer(phys);
  // The live sub-stream gets the picture with the overlay; when IsVSS is set, it is sent only
  // while a phone is connected.
  if (!config->IsVSS() || PhoneConnected()) SubFrame(phys, virt, false);
  // The counter is 0 for the first shown frame after Init and for every 15th one after it: shown
  // frames 1, 16, 31 and so on.
  if (mSaveCounter == 0) {
    SaveImageManager::Instance()->SetCalibImagePtr(virt);
    SaveImageManager::Instance()->saveCalibJPEG(kCameraPicture);
  }
  mSaveCounter = (mSaveCounter + 1) % kSaveEvery;
  // Advancing shown makes it equal to filled again. This lets SetFrame scale the next frame into
  // the buffer that is not on screen.
  mShown = (mShown + 1) % 2;
}

void RDisplay::SubFrame(uint32_t phys, uint8_t* virt, bool vclip) {
  V4L2BUF_t frame{};
  frame.phy_y = phys;
  frame.vir_y = virt;
  // Only the luma addresses are filled in; the chroma fields stay empty for the sink.
  frame.phy_c = 0;
  frame.vir_c = nullptr;
  frame.width = kWidth;
  frame.height = kHeight;
  const auto since = mClock.WallNow().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  frame.tv_sec = static_cast<uint32_t>(seconds.count());
  // The wall time is split into whole seconds and the remainder in microseconds: 12.345678 s gives
  // tv_sec 12 and tv_usec 345678.
  frame.tv_usec = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count());
  if (mSubFrameSink) mSubFrameSink(&frame, vclip);
}

void RDisplay::Release() {
  // The saver's pointer is cleared before the buffers are freed, so a later saveCalibJPEG finds
  // null. It is cleared only when a saver exists.
  if (mBuffers[0].held() || mBuffers[1].held()) {
    if (SaveImageManager* saver = SaveImageManager::Peek()) saver->SetCalibImagePtr(nullptr);
  }
  mBuffers[0].Free();
  mBuffers[1].Free();
  mInset.Free();
  // Clearing mMainLayerSet makes a second Release skip disabling the layer.
  if (mMainLayerSet && mDisp.valid()) disp2_close_video_layer();
  mMainLayerSet = false;
  mMainScaler.Close();
  mInsetScaler.Close();
}

void RDisplay::ThreadStop() {
  DeviceDebug::Print(DeviceDebug::White, "RDisplay Trhead Stop%s\n", "");
  ready = false;
  {
    std::lock_guard<C11Mutex<std::mutex>> lock(mFrameLock);
    // Stopping under the frame lock waits for a ShowFrame in progress, so Release frees no buffer
    // Run is still drawing into.
    DeviceThread::ThreadStop();
    std::lock_guard<std::mutex> inset(mInsetLock);
    Release();
  }
  // Run is woken after the locks are dropped so that its wait sees the stop.
  mFrameSignal.notify_all();
}

int RDisplay::StopUntilExit() {
  {
    std::lock_guard<C11Mutex<std::mutex>> lock(mFrameLock);
    // The stop flag is stored under the frame lock, so it cannot change between Run's predicate
    // test and its wait, which would lose the notify below.
    mStop.store(true, std::memory_order_release);
  }
  mFrameSignal.notify_all();
  return DeviceThread::StopUntilExit();
}

void RDisplay::OnDestroy() {
  ready = false;
  StopUntilExit();
}
