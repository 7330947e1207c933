// One queued VodIvo message: its kind (0 status, 1 critical event, 2 major
// event), the snapshot's device path (events only) and the JSON text.
#ifndef MAIN_KORA_FLEET_VIDORI_MSG_DATA_H_
#define MAIN_KORA_FLEET_VIDORI_MSG_DATA_H_

#include <cstdint>

struct vidori_msg_data {
  int32_t kind;
  char path[128];
  char json[1024];
};

#endif  // MAIN_KORA_FLEET_VIDORI_MSG_DATA_H_
