/*
 * Routes a received frame to the Res handler of its message type through a table of
 * member-function pointers.
 */
#include "interlock/common/interlock_hal.h"

int InterlockHal::CallResHandler(int type, const unsigned char* frame, int total, int sock) {
  using Handler = int (InterlockHal::*)(const unsigned char*, int, int);
  // Indexed by type - 1.
  static constexpr Handler kHandlers[] = {
      &InterlockHal::Interlock_Res_Check_RemoteServer,
      &InterlockHal::Interlock_Res_Check_LocalDevice,
      &InterlockHal::Interlock_Res_Inform_LocalDevice,
      &InterlockHal::Interlock_Res_Inform_Server,
      &InterlockHal::Interlock_Res_Inform_InterlockDone,
      &InterlockHal::Interlock_Res_Read_InterlockTable,
      &InterlockHal::Interlock_Res_Check_Keepalive,
      &InterlockHal::Interlock_Res_Login,
      &InterlockHal::Interlock_Res_Logout,
      &InterlockHal::Interlock_Res_Check_Calibration,
      &InterlockHal::Interlock_Res_Read_VehicleSignal,
      &InterlockHal::Interlock_Res_Write_VehicleFile,
      &InterlockHal::Interlock_Res_SpeedCorrection,
      &InterlockHal::Interlock_Res_Read_DeviceVersion,
      &InterlockHal::Interlock_Res_Read_SerialNumber,
      &InterlockHal::Interlock_Res_LivePlay,
      &InterlockHal::Interlock_Res_LiveDone,
      &InterlockHal::Interlock_Res_PlaySound,
      &InterlockHal::Interlock_Res_Diagnosis,
      &InterlockHal::Interlock_Res_Read_Conf,
      &InterlockHal::Interlock_Res_Write_Conf,
      &InterlockHal::Interlock_Res_DoRecord,
      &InterlockHal::Interlock_Res_RecList,
      &InterlockHal::Interlock_Res_Download_Video,
      &InterlockHal::Interlock_Res_Restore,
      &InterlockHal::Interlock_Res_Update,
      &InterlockHal::Interlock_Res_Log,
      &InterlockHal::Interlock_Res_CMD_FaceID,
  };
  // Exactly 28 entries for types 1..28, so adding a type without its handler fails to compile.
  static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == interlock::kLastMsgType, "types 1..28");
  // Type 0 and out-of-range types return 0, the same result as a handler that does nothing.
  if (type < 1 || type > interlock::kLastMsgType) return 0;
  // A call through a pointer to a virtual member is dispatched virtually, so the derived class's
  // override receives frame, total and sock.
  return (this->*kHandlers[type - 1])(frame, total, sock);
}
