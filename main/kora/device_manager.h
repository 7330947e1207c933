// The device manager: for now only its creation-time read of the camera
// detection flags from the board driver (request 'M' 8), which the start-up
// uses to choose the cameras and the picture size. The board devices, the
// once-a-second loop and the self-test join it with the devices subsystem.
#ifndef MAIN_KORA_DEVICE_MANAGER_H_
#define MAIN_KORA_DEVICE_MANAGER_H_

#include <cstdint>

#include "main/kora/singleton.h"

class DeviceManager : public Singleton<DeviceManager> {
 public:
  // Camera detection flags.
  static constexpr uint32_t kMainCamera = 0x01;
  static constexpr uint32_t kIncabinCamera = 0x02;
  static constexpr uint32_t kFullHd = 0x10;

  // Opens the board driver and reads the detection flags.
  DeviceManager();
  virtual ~DeviceManager();

  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // Reads the flags again (request 'M' 8); on failure prints
  // "flag : FAIL" and keeps the old value. Returns -1 in both cases.
  int TP2826UpdateDetFlag();
  // The stored flags, without side effects: bit 0x01 driver camera, 0x02
  // in-cabin camera, 0x10 full-HD camera.
  uint32_t TP2826GetDetFlag() const { return mDetFlags; }

 private:
  uint32_t mDetFlags = 0;
  bool mModuleOpen = false;
};

#endif  // MAIN_KORA_DEVICE_MANAGER_H_
