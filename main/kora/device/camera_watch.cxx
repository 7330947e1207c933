/*
 * Tick counts consecutive seconds with and without signal. Three missing seconds in a row return
 * kCameraError once and set the missing state. While missing, three signal seconds in a row return
 * kReboot and clear it. A break in either run restarts its count: lost at seconds 1, 2, 3 gives
 * kCameraError at 3.
 */
#include "main/kora/device/camera_watch.h"

CameraWatch::Action CameraWatch::Tick(bool signal) {
  if (!signal) {
    if (mMissing) {
      mPresentCount = 0;
      return kNone;
    }
    if (++mMissingCount >= kSeconds) {
      mMissing = true;
      mMissingCount = 0;
      mPresentCount = 0;
      return kCameraError;
    }
    mPresentCount = 0;
    return kNone;
  }
  if (!mMissing) {
    mMissingCount = 0;
    return kNone;
  }
  if (++mPresentCount >= kSeconds) {
    mMissing = false;
    mMissingCount = 0;
    mPresentCount = 0;
    return kReboot;
  }
  mMissingCount = 0;
  return kNone;
}
