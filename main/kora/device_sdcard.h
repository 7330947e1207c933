// DeviceSdcard: the SD card of the board. Here only the card-detect reading
// the service thread compares once a second; the card's mounting, checks
// and repair come with the devices subsystem.
#ifndef MAIN_KORA_DEVICE_SDCARD_H_
#define MAIN_KORA_DEVICE_SDCARD_H_

class DeviceSdcard {
 public:
  // The SD controller's card-detect file.
  static constexpr const char* kInsertPath = "/sys/devices/soc.0/1c0f000.sdmmc/sunxi_insert";

  // Whether a card sits in the slot: the last character of the file's first
  // line, as a number, is 1. A missing or empty file reads as no card.
  bool GetSDdetected();
};

#endif  // MAIN_KORA_DEVICE_SDCARD_H_
