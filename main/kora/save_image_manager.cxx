/*
 * One mutex guards both the save flag and the count of running flash accesses. GetSaveFlag reads
 * true only while the flag is set and the count is zero.
 */
#include "main/kora/save_image_manager.h"

void SaveImageManager::SetSaveFlag(bool flag) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSaveFlag = flag;
}

bool SaveImageManager::GetSaveFlag() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSaveFlag && mFlashAccesses == 0;
}

void SaveImageManager::BeginFlashAccess() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mFlashAccesses;
}

void SaveImageManager::EndFlashAccess() {
  std::lock_guard<std::mutex> lock(mMutex);
  // An unmatched End leaves the count at zero instead of going negative.
  if (mFlashAccesses > 0) --mFlashAccesses;
}
