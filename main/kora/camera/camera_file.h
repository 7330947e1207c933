// CameraFile: the replay camera of service mode 8 ("CameraFile"). It plays
// the recordings in the SD card's "DSM" folder one after another, in sorted
// order and then from the first again, as if they came from the driver
// camera: a RecordDecoder fills a ring of 20 decoded 1280x720 NV12 frames,
// and every frame whose time has come goes, scaled to 720x480 by the 2D
// engine, to the display, and every 3rd one to the algorithm.
//
// Player states (oper), read and written under a lock: idle until a card is
// inserted (onSdcard), then start (list the folder), open (the next file),
// read (decode and show), close (then open the next). Each pass of the
// thread handles one state and sleeps 33 ms (idle: 50 ms more). Frames are
// paced on the steady clock: a frame is shown once the file has played as
// long as the time stamp of the frame before it.
#ifndef MAIN_KORA_CAMERA_CAMERA_FILE_H_
#define MAIN_KORA_CAMERA_CAMERA_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/camera/camera_consumers.h"
#include "main/kora/camera/rcamera.h"
#include "main/kora/base/clock.h"
#include "main/kora/device/g2d_scale.h"
#include "main/kora/device/ion_buffer.h"

class RecordDecoder;
class RecordRBuffer;

class CameraFile : public RCamera {
 public:
  enum oper : int { idle = 0, start = 1, open = 2, read = 3, close = 4 };

  static constexpr const char* kFolder = "/mnt/sdcard/DSM";
  static constexpr unsigned kRingSlots = 20;
  static constexpr int kDisplayWidth = 720;
  static constexpr int kDisplayHeight = 480;
  static constexpr uint32_t kDisplayImageSize = 691200;
  static constexpr std::chrono::milliseconds kPass{33};
  static constexpr std::chrono::milliseconds kIdleSleep{50};
  // Packets one pass reads at most until a picture is decoded.
  static constexpr int kPacketsPerPass = 16;

  // `clock`: the steady time that paces the frames, and the thread's sleeps.
  explicit CameraFile(CameraConsumers consumers = CameraConsumers::Singletons(), const Clock& clock = Clock::System());
  // Stops the thread first, then frees what it used.
  ~CameraFile() override;

  // Nothing to open: 1.
  int Init(int width, int height, int fps) override;
  ScMemOpsS* GetCameraMemops() override { return nullptr; }
  // The frame to the display (as the 720x480 display image) and every 3rd
  // frame to the algorithm.
  void SendFrame(V4L2BUF_t* frame) override;
  void SendState(CAMERA_STATE state) override;
  // No stream to start: 1, so that the start-up starts the thread.
  int StreamOn() override { return 1; }
  void Run() override;
  // Stops the thread and waits; closes the file being played.
  void OnDestroy() override;

  // A card was inserted: idle becomes start; any other state stays.
  void onSdcard();
  oper getOper();
  void setOper(oper state);

  // One pass of the player (Run's loop without its sleeps); whether the
  // player is idle.
  bool Pass();

  // The playable files of `directory` (device path): regular files whose
  // FAT attributes do not say hidden, sorted. Whether there is one.
  bool onStart(const char* directory);
  // Opens the file `path` gives in a new decoder; false when it cannot be
  // played.
  bool onOpen(const std::function<std::string()>& path);
  // Decodes into the ring while it has room and shows the next frame when
  // its time (milliseconds since `started`) has come.
  void onRead(Clock::SteadyTime started);
  // Empties the ring and closes the decoder.
  void onClose();

  const std::vector<std::string>& files() const { return mFiles; }
  int current() const { return mCurrent; }
  uint32_t sent() const { return mSent; }

 private:
  bool PassLocked(oper state);
  void LogEntered(oper state);

  const CameraConsumers mConsumers;
  const Clock& mClock;
  std::unique_ptr<RecordDecoder> mDecoder;
  std::unique_ptr<RecordRBuffer> mRing;
  oper mOper = idle;  // mLock
  std::mutex mLock;
  std::vector<std::string> mFiles;
  int mCurrent = -1;
  int64_t mFrameTime = 0;  // milliseconds since the file was opened
  bool mEndOfFile = false;
  Clock::SteadyTime mStarted{};
  G2dScale mScaler;
  IonBuffer mDisplayImage;
  uint32_t mSent = 0;
  // sent at the last frame handed to the algorithm.
  uint32_t mLastSent = 0;
  // The state whose entry was last logged.
  oper mLogged = idle;
};

#endif  // MAIN_KORA_CAMERA_CAMERA_FILE_H_
