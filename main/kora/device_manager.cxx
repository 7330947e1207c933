/*
 * Opens the board driver for the manager's lifetime, closes it only if that open succeeded, and
 * caches the camera detection flags read at construction.
 */
#include "main/kora/device_manager.h"

#include "main/kora/device_debug.h"
#include "main/kora/vexar_module.h"

DeviceManager::DeviceManager() {
  mModuleOpen = Module_Open() == 0;
  TP2826UpdateDetFlag();
}

DeviceManager::~DeviceManager() {
  if (mModuleOpen) Module_Close();
}

int DeviceManager::TP2826UpdateDetFlag() {
  uint32_t flags = 0;
  if (Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags) < 0) {
    DeviceDebug::Print(DeviceDebug::White, "flag : FAIL\n%s\n", "");
  } else {
    mDetFlags = flags;
  }
  return -1;
}
