// ZKRealTime: the driving data drawn onto the frames of fleet clips, one
// declaration for the gatherer that fills it (ZkGather) and the clip
// overlay that draws its lines. Texts are terminated within their fields.
// zkRealTime is the process's record: written by ZkGather and read through
// ReadZkRealTime, both under one lock, so a reader never sees half a
// gather.
#ifndef MAIN_KORA_RECORD_ZK_REALTIME_H_
#define MAIN_KORA_RECORD_ZK_REALTIME_H_

#include <cstdint>

struct ZKRealTime {
  char version[16];  // the software version, upper case
  char serial[24];   // upper case
  char event[16];    // the monitoring event of the moment, or empty
  char driver[24];   // upper case; empty when there is none to tell
  int32_t speed;
  int32_t year;  // full year
  int32_t month;  // 1-12
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  double latitude;  // 0 without a GPS fix
  double longitude;
};

extern ZKRealTime zkRealTime;

// A copy of zkRealTime as the last gather left it.
ZKRealTime ReadZkRealTime();

#endif  // MAIN_KORA_RECORD_ZK_REALTIME_H_
