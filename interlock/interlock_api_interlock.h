// The interlock daemon's request handlers. Registration (type 3) and the
// component table (type 6) are answered here; the master's interlock-done
// cycle (type 5) and keep-alive (type 7) go out to the registered components
// on their port; kora7 hears when the smartphone app comes and goes
// (type 0); every request of types 8-28 is relayed to kora7's legacy server
// and its reply handed back, the file replies (RecList, Download_Video, Log)
// as the file itself.
//
// One object, created by InterlockDeviceManager, serves the device manager's
// thread, its interlock-done cycle and the client threads at once; the
// component table is locked by the common layer.
#ifndef INTERLOCK_INTERLOCK_API_INTERLOCK_H_
#define INTERLOCK_INTERLOCK_API_INTERLOCK_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "interlock/common/interlock_hal.h"
#include "interlock/common/interlock_sock.h"
#include "interlock/interlock_timings.h"

class InterlockAPIINTERLOCK : public InterlockHal {
 public:
  // Smartphone apps have IDs 4000-4999.
  static constexpr uint32_t kFirstPhoneId = 4000;
  static constexpr uint32_t kLastPhoneId = 4999;
  // File bytes and CMD_FaceID bodies go to the client in pieces this big.
  static constexpr size_t kPieceSize = 1024;

  explicit InterlockAPIINTERLOCK(const InterlockTimings& timings = InterlockTimings());
  ~InterlockAPIINTERLOCK() override = default;

  // --- Answered here ---
  // Type 3: a component registers; it gets an ID of its model and the
  // next interlock-done cycle is due.
  int Interlock_Res_Inform_LocalDevice(const unsigned char* frame, int total, int sock) override;
  // Type 6: the component table.
  int Interlock_Res_Read_InterlockTable(const unsigned char* frame, int total, int sock) override;

  // --- Master's cycles towards the components ---
  // Tells each component without the info-done flag that the interlock is
  // complete; removes those that do not confirm.
  int Interlock_Req_Inform_InterlockDone() override;
  // Asks each confirmed component whether it is alive; three misses remove it.
  int Interlock_Req_Check_Keepalive() override;
  int Interlock_Req_Read_InterlockTable() override { return 0; }
  // After an interlock-done cycle: the inform flag is set when no entry is
  // left without its info-done flag (else the next cycle is due).
  void FinishInformCycle();

  // Tells kora7 whether the smartphone app is connected (type 0).
  void setSmartPhoneState(bool connected);

  // --- Relayed to kora7 ---
  int Interlock_Res_Login(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Logout(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Check_Calibration(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Read_VehicleSignal(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Write_VehicleFile(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_SpeedCorrection(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Read_DeviceVersion(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Read_SerialNumber(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_LivePlay(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_LiveDone(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_PlaySound(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Diagnosis(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Read_Conf(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Write_Conf(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_DoRecord(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_RecList(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Download_Video(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Restore(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Update(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_Log(const unsigned char* frame, int total, int sock) override;
  int Interlock_Res_CMD_FaceID(const unsigned char* frame, int total, int sock) override;
  // Prints the frame of a configuration record as the daemon received it.
  int DisplayConf(const void* record) override;

  // Sends a file reply's file to the client: the reply's header with Length
  // = file size + 8, the status, the file in pieces, the end mark; Length 8
  // and status 1003 (unless kora7 gave another) when the file may not or
  // cannot be sent.
  int UploadFile(const unsigned char* reply, size_t size, int sock);
  // Sends all `len` bytes to a descriptor above 0; 1, else
  // "Interlcok TCP Send Error" and 0.
  int Send(const void* data, size_t len, int sock) const;

  static bool IsPhone(uint32_t id) { return id >= kFirstPhoneId && id <= kLastPhoneId; }

 private:
  // Connects to kora7's legacy server.
  bool ConnectRelay(InterlockSock* kora) const;
  // Connects to a component, sends `request` and reads one answer (at most
  // 5120 bytes); its size, 0 when the component did not answer, -1 when it
  // could not be reached.
  int AskComponent(uint32_t ip, const std::vector<uint8_t>& request, std::vector<uint8_t>* answer) const;
  // Sends the request to kora7 and reads its plain reply: up to the header's
  // Length + 19 (at most 5120) or until kora7 closes.
  bool Exchange(InterlockSock& kora, const unsigned char* frame, size_t total, std::vector<uint8_t>* reply) const;
  // The plain relay: one request, one reply handed on.
  int Relay(const unsigned char* frame, int total, int sock);
  // The relay of a file reply (RecList, Download_Video, Log).
  int RelayFile(const unsigned char* frame, int total, int sock);

  const InterlockTimings mTimings;
  // Registrations, and the end of an interlock-done cycle, one at a time:
  // an ID is handed out once, and a cycle's end never hides a registration.
  std::mutex mRegistrationMutex;
};

#endif  // INTERLOCK_INTERLOCK_API_INTERLOCK_H_
