// The interlock request handlers, one Req/Res pair per message type, that
// kora7 (InterlockAPILEGACY) and the interlock daemon (InterlockAPIINTERLOCK)
// implement on top of the common layer. A Res handler gets one whole frame
// (checked by InterlockFrameAssembler: start mark, end mark, `total` ==
// Length + 19), answers on `sock` and returns its result. Req handlers and
// the Res handlers of types 1-7 do nothing by default; every program answers
// types 8-28 (kora7 itself, the daemon by relaying them).
#ifndef INTERLOCK_COMMON_INTERLOCK_HAL_H_
#define INTERLOCK_COMMON_INTERLOCK_HAL_H_

#include "interlock/common/interlock_api_common.h"
#include "interlock/common/interlock_frame.h"

class InterlockHal : public InterlockAPICOMMON {
 public:
  ~InterlockHal() override = default;

  // 1 Check_RemoteServer
  virtual int Interlock_Req_Check_RemoteServer() { return 0; }
  virtual int Interlock_Res_Check_RemoteServer(const unsigned char* /*frame*/, int /*total*/, int /*sock*/) { return 0; }
  // 2 Check_LocalDevice
  virtual int Interlock_Req_Check_LocalDevice() { return 0; }
  virtual int Interlock_Res_Check_LocalDevice(const unsigned char* /*frame*/, int /*total*/, int /*sock*/) { return 0; }
  // 3 Inform_LocalDevice
  virtual int Interlock_Req_Inform_LocalDevice() { return 0; }
  virtual int Interlock_Res_Inform_LocalDevice(const unsigned char* /*frame*/, int /*total*/, int /*sock*/) { return 0; }
  // 4 Inform_Server
  virtual int Interlock_Req_Inform_Server() { return 0; }
  virtual int Interlock_Res_Inform_Server(const unsigned char* /*frame*/, int /*total*/, int /*sock*/) { return 0; }
  // 5 Inform_InterlockDone
  virtual int Interlock_Req_Inform_InterlockDone() { return 0; }
  virtual int Interlock_Res_Inform_InterlockDone(const unsigned char* /*frame*/, int /*total*/, int /*sock*/) { return 0; }
  // 6 Read_InterlockTable
  virtual int Interlock_Req_Read_InterlockTable() { return 0; }
  virtual int Interlock_Res_Read_InterlockTable(const unsigned char* /*frame*/, int /*total*/, int /*sock*/) { return 0; }
  // 7 Check_Keepalive
  virtual int Interlock_Req_Check_Keepalive() { return 0; }
  virtual int Interlock_Res_Check_Keepalive(const unsigned char* /*frame*/, int /*total*/, int /*sock*/) { return 0; }
  // 8 Login
  virtual int Interlock_Req_Login() { return 0; }
  virtual int Interlock_Res_Login(const unsigned char* frame, int total, int sock) = 0;
  // 9 Logout
  virtual int Interlock_Req_Logout() { return 0; }
  virtual int Interlock_Res_Logout(const unsigned char* frame, int total, int sock) = 0;
  // 10 Check_Calibration
  virtual int Interlock_Req_Check_Calibration(unsigned int /*component*/) { return 0; }
  virtual int Interlock_Res_Check_Calibration(const unsigned char* frame, int total, int sock) = 0;
  // 11 Read_VehicleSignal
  virtual int Interlock_Req_Read_VehicleSignal() { return 0; }
  virtual int Interlock_Res_Read_VehicleSignal(const unsigned char* frame, int total, int sock) = 0;
  // 12 Write_VehicleFile
  virtual int Interlock_Req_Write_VehicleFile() { return 0; }
  virtual int Interlock_Res_Write_VehicleFile(const unsigned char* frame, int total, int sock) = 0;
  // 13 SpeedCorrection
  virtual int Interlock_Req_SpeedCorrection() { return 0; }
  virtual int Interlock_Res_SpeedCorrection(const unsigned char* frame, int total, int sock) = 0;
  // 14 Read_DeviceVersion
  virtual int Interlock_Req_Read_DeviceVersion() { return 0; }
  virtual int Interlock_Res_Read_DeviceVersion(const unsigned char* frame, int total, int sock) = 0;
  // 15 Read_SerialNumber
  virtual int Interlock_Req_Read_SerialNumber() { return 0; }
  virtual int Interlock_Res_Read_SerialNumber(const unsigned char* frame, int total, int sock) = 0;
  // 16 LivePlay
  virtual int Interlock_Req_LivePlay() { return 0; }
  virtual int Interlock_Res_LivePlay(const unsigned char* frame, int total, int sock) = 0;
  // 17 LiveDone
  virtual int Interlock_Req_LiveDone() { return 0; }
  virtual int Interlock_Res_LiveDone(const unsigned char* frame, int total, int sock) = 0;
  // 18 PlaySound
  virtual int Interlock_Req_PlaySound() { return 0; }
  virtual int Interlock_Res_PlaySound(const unsigned char* frame, int total, int sock) = 0;
  // 19 Diagnosis
  virtual int Interlock_Req_Diagnosis() { return 0; }
  virtual int Interlock_Res_Diagnosis(const unsigned char* frame, int total, int sock) = 0;
  // 20 Read_Conf
  virtual int Interlock_Req_Read_Conf() { return 0; }
  virtual int Interlock_Res_Read_Conf(const unsigned char* frame, int total, int sock) = 0;
  // 21 Write_Conf
  virtual int Interlock_Req_Write_Conf() { return 0; }
  virtual int Interlock_Res_Write_Conf(const unsigned char* frame, int total, int sock) = 0;
  // 22 DoRecord
  virtual int Interlock_Req_DoRecord() { return 0; }
  virtual int Interlock_Res_DoRecord(const unsigned char* frame, int total, int sock) = 0;
  // 23 RecList
  virtual int Interlock_Req_RecList() { return 0; }
  virtual int Interlock_Res_RecList(const unsigned char* frame, int total, int sock) = 0;
  // 24 Download_Video
  virtual int Interlock_Req_Download_Video() { return 0; }
  virtual int Interlock_Res_Download_Video(const unsigned char* frame, int total, int sock) = 0;
  // 25 Restore
  virtual int Interlock_Req_Restore() { return 0; }
  virtual int Interlock_Res_Restore(const unsigned char* frame, int total, int sock) = 0;
  // 26 Update
  virtual int Interlock_Req_Update() { return 0; }
  virtual int Interlock_Res_Update(const unsigned char* frame, int total, int sock) = 0;
  // 27 Log
  virtual int Interlock_Req_Log() { return 0; }
  virtual int Interlock_Res_Log(const unsigned char* frame, int total, int sock) = 0;
  // 28 CMD_FaceID
  virtual int Interlock_Res_CMD_FaceID(const unsigned char* frame, int total, int sock) = 0;
  // Prints a configuration record.
  virtual int DisplayConf(const void* record) = 0;

  // Calls the Res handler of `type` (1..28); 0 for any other type.
  int CallResHandler(int type, const unsigned char* frame, int total, int sock);
};

#endif  // INTERLOCK_COMMON_INTERLOCK_HAL_H_
