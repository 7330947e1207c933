// DevicePButton: the board's DIP switch block. The switch values are read
// once, when the object is built, from the board driver's sysfs file.
#ifndef MAIN_KORA_DEVICE_PBUTTON_H_
#define MAIN_KORA_DEVICE_PBUTTON_H_

#include "main/kora/base/device_object.h"

class DevicePButton : public DeviceObject {
 public:
  static constexpr const char* kSwitchFile = "/sys/class/misc/vexar/paino_buttons";

  // Reads the switches; an unreadable file logs an error and leaves all
  // three values 0.
  DevicePButton();
  ~DevicePButton() override;

  int OnCreate() override;

  // The switch block's value: two characters of kSwitchFile as a decimal
  // number (reading stops at the first other character). False when the
  // file cannot be read.
  static bool ReadSwitches(unsigned* value);

  // Bit 0 of the switch value: 0 off, 1 on.
  unsigned GetOperateSensitivity() const { return mSensitivity; }
  // Bits 1-2: 0 -> 7, 1 -> 2, 2 -> 5, 3 -> 0.
  unsigned GetOperateSpeed() const { return mSpeed; }
  // Bit 3.
  unsigned GetOperateVolume() const { return mVolume; }

 private:
  unsigned mSensitivity = 0;
  unsigned mSpeed = 0;
  unsigned mVolume = 0;
};

#endif  // MAIN_KORA_DEVICE_PBUTTON_H_
