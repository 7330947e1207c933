// Marks one flash access of the settings or face-ID stores for its
// lifetime: the snapshot saver's save flag reads false meanwhile.
#ifndef MAIN_KORA_FLASH_BUSY_GUARD_H_
#define MAIN_KORA_FLASH_BUSY_GUARD_H_

#include "main/kora/display/save_image_manager.h"

class FlashBusyGuard {
 public:
  FlashBusyGuard() { SaveImageManager::Instance()->BeginFlashAccess(); }
  ~FlashBusyGuard() { SaveImageManager::Instance()->EndFlashAccess(); }

  FlashBusyGuard(const FlashBusyGuard&) = delete;
  FlashBusyGuard& operator=(const FlashBusyGuard&) = delete;
};

#endif  // MAIN_KORA_FLASH_BUSY_GUARD_H_
