// The board's Linux input devices: DC_OpenInputDevice finds one under
// /dev/input by its name, and InputEvents decodes what a read of such a
// device returned into the kernel's input-event records (time, type, code,
// value), field by field; a trailing part of a record is dropped.
#ifndef MAIN_KORA_DEVICE_INPUT_H_
#define MAIN_KORA_DEVICE_INPUT_H_

#include <linux/input.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "main/kora/base/device_string.h"

// Opens each entry of /dev/input read-only and asks its name (EVIOCGNAME);
// the first whose name equals `name` stays open ("Found: %s (%s)") and its
// descriptor is returned (close it with DeviceNodes::Close). -1 when none
// matches or the folder cannot be read.
int DC_OpenInputDevice(DeviceString name);

struct InputEvent {
  uint16_t type;
  uint16_t code;
  int32_t value;
};

class InputEvents {
 public:
  // The size of one kernel record on this machine.
  static constexpr size_t kRecordSize = sizeof(struct input_event);

  // The whole records in the first `length` bytes of `data`.
  static std::vector<InputEvent> Decode(const uint8_t* data, size_t length);
  // One record as the kernel writes it (for peers and tests).
  static void Encode(const InputEvent& event, uint8_t (&out)[kRecordSize]);
};

#endif  // MAIN_KORA_DEVICE_INPUT_H_
