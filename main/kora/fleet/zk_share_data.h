// A clip request to the media library: what the clip is about (filled by
// the fleet back-end), the path of the finished clip (written by the
// completion callback) and the two callbacks the library calls.
#ifndef MAIN_KORA_FLEET_ZK_SHARE_DATA_H_
#define MAIN_KORA_FLEET_ZK_SHARE_DATA_H_

#include <cstdint>
#include <functional>

struct __ZkShareData {
  static constexpr size_t kPathSize = 64;

  char serial[15] = {};  // upper-cased
  uint8_t event = 0;     // the kind's clip bit
  char driver[20] = {};  // upper-cased, zero-filled
  uint8_t speed = 0;
  int32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // UTC, month 1-12
  double latitude = 0;
  double longitude = 0;
  char path[kPathSize] = {};  // the finished clip
  std::function<bool(char*, void*)> first;
  std::function<bool(char*, void*)> done;

  void Clear() { *this = __ZkShareData(); }
};

#endif  // MAIN_KORA_FLEET_ZK_SHARE_DATA_H_
