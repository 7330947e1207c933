#include "main/kora/config/calib_conf.h"

#include <cstring>

#include "main/kora/config/calib_conf_fields.h"

calib_conf::calib_conf() {
  // Zero first: the fields without a default must not carry indeterminate
  // bytes to flash.
  std::memset(static_cast<void*>(this), 0, sizeof(*this));
  for (const CalibField& field : CalibFields()) {
    if (!field.hasInitial) continue;
    if (field.kind == CalibKind::Text) {
      CalibFields::SetText(this, field, field.initial.text);
    } else {
      CalibFields::SetNumber(this, field, field.initial.number);
    }
  }
  // Not carried by the JSON text, so every load leaves them zero.
  static const uint8_t kDvrReserved[sizeof(dvr_reserved)] = {227, 7, 0, 0, 1, 1, 0, 0};
  std::memcpy(dvr_reserved, kDvrReserved, sizeof(dvr_reserved));
}
