// The snapshot saver. Its save flag also tells whether the flash is free:
// while a flash access of the settings or face-ID stores runs (a
// FlashBusyGuard lives), GetSaveFlag reads false, and afterwards the flag
// reads as it was set, also when two accesses overlap or someone set it
// meanwhile.
#ifndef MAIN_KORA_SAVE_IMAGE_MANAGER_H_
#define MAIN_KORA_SAVE_IMAGE_MANAGER_H_

#include <mutex>

#include "main/kora/singleton.h"

class SaveImageManager : public Singleton<SaveImageManager> {
 public:
  SaveImageManager() = default;
  virtual ~SaveImageManager() = default;

  void SetSaveFlag(bool flag);
  // The save flag; false while a flash access runs.
  bool GetSaveFlag();

  // Counts running flash accesses (FlashBusyGuard).
  void BeginFlashAccess();
  void EndFlashAccess();

 private:
  std::mutex mMutex;
  bool mSaveFlag = false;
  int mFlashAccesses = 0;
};

#endif  // MAIN_KORA_SAVE_IMAGE_MANAGER_H_
