/*
 * Maps a message type to the printable name its handlers carry, and checks a header's start mark
 * against the bytes exactly as they arrived.
 */
#include "interlock/common/interlock_frame.h"

#include <cstring>

namespace interlock {

const char* MsgTypeName(int type) {
  // Indexed by the type value, so the order must follow MsgType: kNames[8] is "Login" because
  // kLogin is 8.
  static const char* const kNames[] = {
      "Set_SmartPhone_State", "Check_RemoteServer", "Check_LocalDevice", "Inform_LocalDevice",
      "Inform_Server",        "Inform_InterlockDone", "Read_InterlockTable", "Check_Keepalive",
      "Login",                "Logout",             "Check_Calibration", "Read_VehicleSignal",
      "Write_VehicleFile",    "SpeedCorrection",    "Read_DeviceVersion", "Read_SerialNumber",
      "LivePlay",             "LiveDone",           "PlaySound",          "Diagnosis",
      "Read_Conf",            "Write_Conf",         "DoRecord",           "RecList",
      "Download_Video",       "Restore",            "Update",             "Log",
      "CMD_FaceID",
  };
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == kLastMsgType + 1, "one name per type");
  // Negative values and values above 28 return "" instead of indexing past the 29 names.
  if (type < 0 || type > kLastMsgType) return "";
  return kNames[type];
}

}  // namespace interlock

bool _commonheader::HasStx() const { return std::memcmp(Stx, interlock::kStx, sizeof(Stx)) == 0; }
