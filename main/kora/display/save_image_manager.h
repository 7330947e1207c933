// The snapshot saver: greyscale JPEG snapshots of camera frames, scaled and
// stamped with an event label and the capture time.
//
// It keeps three frame pointers, set without a lock (a save uses the frame
// that is current when it starts): the fleet snapshot frame (1280 x 720
// luma whose first 32-bit word is the capture time), the calibration frame
// (the display's 720 x 480 picture) and the latest algorithm frame (1280 x
// 720 luma). Saves are serialised by the mutex.
//
// Its save flag also tells whether the flash is free: while a flash access
// of the settings or face-ID stores runs (a FlashBusyGuard lives),
// GetSaveFlag reads false, and afterwards the flag reads as it was set, also
// when two accesses overlap or someone set it meanwhile.
//
// Paths are the device's paths ("/tmp/res/web/camera_image.jpg"); the file
// is written as path + "_tmp", synced and renamed into place, so a reader
// never sees half a picture. Nothing is written without a frame, and a
// failed write leaves no file behind.
#ifndef MAIN_KORA_SAVE_IMAGE_MANAGER_H_
#define MAIN_KORA_SAVE_IMAGE_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "main/kora/base/singleton.h"

class SaveImageManager : public Singleton<SaveImageManager> {
 public:
  // Sizes of the frames and of the snapshots made of them.
  static constexpr int kFrameWidth = 1280;
  static constexpr int kFrameHeight = 720;
  static constexpr int kSnapshotWidth = 784;
  static constexpr int kSnapshotHeight = 441;
  static constexpr int kCalibWidth = 720;
  static constexpr int kCalibHeight = 480;

  SaveImageManager();
  virtual ~SaveImageManager() = default;

  void SetSaveFlag(bool flag);
  // The save flag; false while a flash access runs.
  bool GetSaveFlag();

  // Counts running flash accesses (FlashBusyGuard).
  void BeginFlashAccess();
  void EndFlashAccess();

  // The fleet snapshot frame.
  void SetImagePtr(unsigned char* image) { mImage.store(image); }
  // The display's 720 x 480 picture.
  void SetCalibImagePtr(uint8_t* image) { mCalibImage.store(image); }
  // The latest frame handed to the algorithm (1280 x 720 luma), for
  // snapshots; only the pointer is kept.
  void SetAlgImagePtr(unsigned char* image) { mAlgImage.store(image); }
  unsigned char* GetAlgImagePtr() const { return mAlgImage.load(); }

  // The fleet snapshot at 784 x 441 with the event's label (1 to 11) and
  // the capture time of the frame's first word (none when it is 0); saved
  // whatever the save flag says.
  void saveJPEG(std::string path, int event);
  // The latest algorithm frame at 784 x 441, only while the save flag is set.
  void saveAlgJPEG(std::string path);
  // The calibration frame as it is (720 x 480), only while the save flag is
  // set.
  void saveCalibJPEG(std::string path);

  // The label of an event, or null for 0 and any value without one.
  static const char* EventLabel(int event);

 private:
  void ScaleSaveJPEG(const unsigned char* src, int srcW, int srcH, int dstW, int dstH, const std::string& path,
                     uint32_t time, int event);
  bool InnerSaveJPEG(const unsigned char* buf, int w, int h, const std::string& path);

  std::mutex mMutex;
  bool mSaveFlag = false;
  int mFlashAccesses = 0;
  std::atomic<unsigned char*> mImage{nullptr};
  std::atomic<uint8_t*> mCalibImage{nullptr};
  std::atomic<unsigned char*> mAlgImage{nullptr};
  // The label colour (white).
  unsigned char mWhiteY = 0;
  unsigned char mWhiteCb = 0;
  unsigned char mWhiteCr = 0;
};

#endif  // MAIN_KORA_SAVE_IMAGE_MANAGER_H_
