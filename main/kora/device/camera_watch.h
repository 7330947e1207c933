// CameraWatch: the once-a-second watch of the camera signal (Vidori fleet
// configuration). Three seconds without signal report a camera error once;
// three seconds of signal after that ask for a reboot.
#ifndef MAIN_KORA_CAMERA_WATCH_H_
#define MAIN_KORA_CAMERA_WATCH_H_

class CameraWatch {
 public:
  enum Action { kNone, kCameraError, kReboot };
  static constexpr int kSeconds = 3;

  // One second's look: whether the camera had a signal.
  Action Tick(bool signal);
  bool IsMissing() const { return mMissing; }

 private:
  int mMissingCount = 0;
  int mPresentCount = 0;
  bool mMissing = false;
};

#endif  // MAIN_KORA_CAMERA_WATCH_H_
