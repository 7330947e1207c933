// SharedData: the shared state board, one record through which every thread
// of kora7 exchanges live state (vehicle signals, GPS, algorithm results,
// operation modes, warning speeds, device and network state).
//
// The record lives in a named shared-memory object (SharedManager), so its
// layout is fixed: the offsets are asserted in shared_data.cxx. Kinds of
// access:
// - hot scalars are sequentially consistent atomics;
// - every other scalar is a relaxed atomic (a single load or store that
//   orders nothing else);
// - compound values sit behind their own process-shared upgradable mutex,
//   taken exclusively to write and shared to read; each accessor takes
//   exactly one lock, so there is no lock order to keep.
// Fields with accessors are reached through them; the fields without
// accessors (GpsValid, GpsAux, the pose words, the limits, CameraID,
// PowerVoltage ...) are read and written by name. Text and byte fields
// without a lock (RTSPIP, WifiMac) are copied bounded.
#ifndef MAIN_KORA_SHARED_DATA_H_
#define MAIN_KORA_SHARED_DATA_H_

#include <boost/interprocess/sync/interprocess_upgradable_mutex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "main/kora/faceid/data_face_id.h"
#include "main/kora/algorithm/dsm_types.h"

class SharedData {
 public:
  using Lock = boost::interprocess::interprocess_upgradable_mutex;

  static constexpr size_t kNameSize = 20;
  static constexpr size_t kRTSPIPSize = 32;
  static constexpr size_t kWifiMacSize = 64;
  // Size of the data part; the seven locks follow it.
  static constexpr size_t kDataSize = 4896;

  // Stores the defaults (the object it is built in is fresh and zero-filled).
  SharedData();
  ~SharedData() = default;
  SharedData(const SharedData&) = delete;
  SharedData& operator=(const SharedData&) = delete;

  // Vehicle signals.
  void SetSpeed(unsigned speed) { Speed.store(speed); }
  // 0 in test mode, the vehicle speed otherwise.
  unsigned GetSpeed() const { return TestMode.load(std::memory_order_relaxed) ? 0 : Speed.load(); }
  void SetSubSpeed(unsigned speed) { SubSpeed.store(speed); }
  unsigned GetSubSpeed() const { return SubSpeed.load(); }
  void SetRpm(unsigned rpm) { Rpm.store(rpm); }
  unsigned GetRpm() const { return Rpm.load(); }
  void SetLeftTurnSignal(bool on) { LeftTurnSignal.store(on, std::memory_order_relaxed); }
  bool GetLeftTurnSignal() const { return LeftTurnSignal.load(std::memory_order_relaxed); }
  void SetRightTurnSignal(bool on) { RightTurnSignal.store(on, std::memory_order_relaxed); }
  bool GetRightTurnSignal() const { return RightTurnSignal.load(std::memory_order_relaxed); }
  void SetBrakeSignal(bool on) { BrakeSignal.store(on, std::memory_order_relaxed); }
  bool GetBrakeSignal() const { return BrakeSignal.load(std::memory_order_relaxed); }
  void SetSeatbeltSignal(bool on) { SeatbeltSignal.store(on, std::memory_order_relaxed); }
  bool GetSeatbeltSignal() const { return SeatbeltSignal.load(std::memory_order_relaxed); }
  void SetLeft_RightSig(bool on) { Left_RightSig.store(on, std::memory_order_relaxed); }
  bool GetLeft_RightSig() const { return Left_RightSig.load(std::memory_order_relaxed); }

  // GPS (lock 1) and motion.
  void SetLaLongitude(const double& latitude, const double& longitude);
  void GetLaLongitude(double& latitude, double& longitude) const;
  void SetSatellites(const int& satellites);
  int GetSatellites() const;
  void SetGPSFix(int fix) { GPSFix.store(fix, std::memory_order_relaxed); }
  int GetGPSFix() const { return GPSFix.load(std::memory_order_relaxed); }
  void SetGpsTrackerMode(bool on) { GpsTrackerMode.store(on, std::memory_order_relaxed); }
  bool GetGpsTrackerMode() const { return GpsTrackerMode.load(std::memory_order_relaxed); }
  void SetUseGeotap(char use) { UseGeotap.store(use, std::memory_order_relaxed); }
  char GetUseGeotap() const { return UseGeotap.load(std::memory_order_relaxed); }
  void SetGsensor(const int& x, const int& y, const int& z) {
    GsensorX.store(x);
    GsensorY.store(y);
    GsensorZ.store(z);
  }
  void GetGsensor(int& x, int& y, int& z) const {
    x = GsensorX.load();
    y = GsensorY.load();
    z = GsensorZ.load();
  }
  // The G-sensor event flag; raising it also raises the OSD mark (lowering
  // it leaves the mark as it is).
  void SetGsensor(bool event) {
    GsensorEvent.store(event, std::memory_order_relaxed);
    if (event) OSDGsen.store(true, std::memory_order_relaxed);
  }
  bool GetGsensor() const { return GsensorEvent.load(std::memory_order_relaxed); }
  void SetOSDGsen(bool on) { OSDGsen.store(on, std::memory_order_relaxed); }
  bool GetOSDGsen() const { return OSDGsen.load(std::memory_order_relaxed); }

  // Algorithm results.
  void SetPfid(unsigned pfid) { Pfid.store(pfid); }
  unsigned GetPfid() const { return Pfid.load(); }
  void SetResultFaceID(unsigned result) { ResultFaceID.store(result); }
  unsigned GetResultFaceID() const { return ResultFaceID.load(); }
  void SetCameraCovered(bool covered) { CameraCovered.store(covered); }
  bool GetCameraCovered() const { return CameraCovered.load(); }
  void SetPsr(const TagPSRResult& psr);                    // lock 3
  void GetPsr(TagPSRResult& psr) const;                    // lock 3
  void SetPfidRaw(const face_info_t& face);                // lock 2
  void GetPfidRaw(face_info_t& face) const;                // lock 2
  void SetFaceIDData(const _DataFaceID& data);             // lock 2
  void GetFaceIDData(_DataFaceID& data) const;             // lock 2
  void SetCamSetup(const TagCamSetupResult& setup);        // lock 4
  void GetCamSetup(TagCamSetupResult& setup) const;        // lock 4
  // Only the first byte (face in view) of the record moves (lock 5).
  void SetFaceDetect(const TagFaceDetectResult& result);
  void GetFaceDetect(TagFaceDetectResult& result) const;
  // Only the second byte (absence) of the record moves (lock 6).
  void SetFaceAbsence(const TagFaceDetectResult& result);
  void GetFaceAbsence(TagFaceDetectResult& result) const;
  // Exactly kNameSize (20) bytes are copied in or out: callers pass 20-byte
  // buffers; the length arguments are not used (lock 2).
  void SetCurrentFaceName(const unsigned char* name, int length);
  void GetCurrentFaceName(unsigned char* name, int& length) const;
  void SetCurrentFaceMatchName(const unsigned char* name, int length);
  void GetCurrentFaceMatchName(unsigned char* name, int& length) const;

  // Latched event flags.
  void SetSendDriver(bool on) { SendDriver.store(on, std::memory_order_relaxed); }
  bool GetSendDriver() const { return SendDriver.load(std::memory_order_relaxed); }
  void SetDrow(bool on) { Drow.store(on, std::memory_order_relaxed); }
  bool GetDrow() const { return Drow.load(std::memory_order_relaxed); }
  void SetDist(bool on) { Dist.store(on, std::memory_order_relaxed); }
  bool GetDist() const { return Dist.load(std::memory_order_relaxed); }
  void SetHead(bool on) { Head.store(on, std::memory_order_relaxed); }
  bool GetHead() const { return Head.load(std::memory_order_relaxed); }
  void SetYawn(bool on) { Yawn.store(on, std::memory_order_relaxed); }
  bool GetYawn() const { return Yawn.load(std::memory_order_relaxed); }
  void SetPhone(bool on) { Phone.store(on, std::memory_order_relaxed); }
  bool GetPhone() const { return Phone.load(std::memory_order_relaxed); }
  void SetSmoke(bool on) { Smoke.store(on, std::memory_order_relaxed); }
  bool GetSmoke() const { return Smoke.load(std::memory_order_relaxed); }

  // Modes (lock 7).
  void SetServiceOperationMode(SERVICE_STATE state);
  SERVICE_STATE GetServiceOperationMode() const;
  void SetOperationMode(DSM_OPERATION_MODE mode);
  DSM_OPERATION_MODE GetOperationMode() const;

  // Detection and warning speeds; written only by SetDetSpeedMode. In test
  // mode (true) every threshold is 0; otherwise they are copied from the
  // settings (ConfigManager), the seat-belt speed being 0 on a unit without
  // vehicle speed sensor whose settings are in test mode.
  void SetDetSpeedMode(bool test);
  bool GetTestMode() const { return TestMode.load(std::memory_order_relaxed); }
  int GetSpeedType() const { return SpeedType.load(std::memory_order_relaxed); }
  int GetWarnCommonSpeed() const { return WarnCommonSpeed.load(std::memory_order_relaxed); }
  int GetWarnDistSpeed() const { return WarnDistSpeed.load(std::memory_order_relaxed); }
  int GetWarnDrowSpeed() const { return WarnDrowSpeed.load(std::memory_order_relaxed); }
  int GetWarnYawnSpeed() const { return WarnYawnSpeed.load(std::memory_order_relaxed); }
  int GetWarnPhoneSpeed() const { return WarnPhoneSpeed.load(std::memory_order_relaxed); }
  int GetWarnSmokeSpeed() const { return WarnSmokeSpeed.load(std::memory_order_relaxed); }
  int GetWarnHeaddownSpeed() const { return WarnHeaddownSpeed.load(std::memory_order_relaxed); }
  int GetWarnSeatbeltSpeed() const { return WarnSeatbeltSpeed.load(std::memory_order_relaxed); }

  // Device state.
  void SetRecord(bool on) { Record.store(on, std::memory_order_relaxed); }
  bool GetRecord() const { return Record.load(std::memory_order_relaxed); }
  void SetErrorCode(int code) { ErrorCode.store(code, std::memory_order_relaxed); }
  int GetErrorCode() const { return ErrorCode.load(std::memory_order_relaxed); }
  void SetMicomVersion(int& first, int& second) {
    MicomVersion[0].store(first, std::memory_order_relaxed);
    MicomVersion[1].store(second, std::memory_order_relaxed);
  }
  void GetMicomVersion(int& first, int& second) const {
    first = MicomVersion[0].load(std::memory_order_relaxed);
    second = MicomVersion[1].load(std::memory_order_relaxed);
  }
  void SetSuperCapVolt(unsigned volt) { SuperCapVolt.store(volt, std::memory_order_relaxed); }
  unsigned GetSuperCapVolt() const { return SuperCapVolt.load(std::memory_order_relaxed); }
  void SetMCU_UpdateStatus(int status) { MCU_UpdateStatus.store(status, std::memory_order_relaxed); }
  int GetMCU_UpdateStatus() const { return MCU_UpdateStatus.load(std::memory_order_relaxed); }

  // Links and network.
  void SetSmartPhoneConnected(bool on) { SmartPhoneConnected.store(on, std::memory_order_relaxed); }
  bool GetSmartPhoneConnected() const { return SmartPhoneConnected.load(std::memory_order_relaxed); }
  void SetZUNAConnect(bool on) { ZUNAConnect.store(on, std::memory_order_relaxed); }
  bool GetZUNAConnect() const { return ZUNAConnect.load(std::memory_order_relaxed); }
  void SetUseBridge(bool on) { UseBridge.store(on, std::memory_order_relaxed); }
  bool GetUseBridge() const { return UseBridge.load(std::memory_order_relaxed); }
  void SetCalibLogin(bool on) { CalibLogin.store(on, std::memory_order_relaxed); }
  bool GetCalibLogin() const { return CalibLogin.load(std::memory_order_relaxed); }
  void SetDrawSeatbelt(bool on) { DrawSeatbelt.store(on, std::memory_order_relaxed); }
  bool GetDrawSeatbelt() const { return DrawSeatbelt.load(std::memory_order_relaxed); }
  // At most 31 characters are kept, always terminated; null does nothing.
  void SetRTSPIP(const char* ip);
  // Copies the text (at most 32 bytes with its terminator); null does nothing.
  void GetRTSPIP(char* ip) const;
  // At most 63 characters are kept, always terminated; null does nothing.
  void SetWifiMac(const char* mac);
  // Copies the text (at most 64 bytes with its terminator); null does nothing.
  void GetWifiMac(char* mac) const;

  // The record. Offsets in bytes from the start of the object.
  std::atomic<bool> DebugMode{false};                 // 0: bench speed override (no writer)
  std::atomic<uint32_t> DebugSpeed{40};               // 4: bench speed (no writer)
  std::atomic<uint32_t> Speed{0};                     // 8
  std::atomic<uint32_t> Rpm{0};                       // 12
  std::atomic<bool> GpsValid{false};                  // 16: written by the GPS callback
  double Latitude = 0.0;                              // 24: lock 1
  double Longitude = 0.0;                             // 32: lock 1
  std::atomic<double> GpsAux{0.0};                    // 40: GPS course, next to the position
  std::atomic<double> Reserved48{0.0};                // 48
  int32_t Satellites = 0;                             // 56: lock 1
  std::atomic<int32_t> GsensorX{0};                   // 60
  std::atomic<int32_t> GsensorY{0};                   // 64
  std::atomic<int32_t> GsensorZ{0};                   // 68
  std::atomic<int32_t> PoseYaw{0};                    // 72: head yaw of the latest result
  std::atomic<int32_t> PosePitch{0};                  // 76
  std::atomic<int32_t> PoseRawYaw{0};                 // 80
  std::atomic<int32_t> PoseRawPitch{0};               // 84
  std::atomic<int32_t> Reserved88{0};                 // 88
  std::atomic<int32_t> Reserved92{0};                 // 92
  std::atomic<int32_t> Reserved96{0};                 // 96: read by the display and the gaze saving
  std::atomic<int32_t> YawLimitLeft{0};               // 100: calibration limits
  std::atomic<int32_t> YawLimitRight{0};              // 104
  std::atomic<int32_t> PitchLimitUp{0};               // 108
  std::atomic<int32_t> PitchLimitDown{0};             // 112
  std::atomic<uint32_t> Pfid{0};                      // 116: event bits of the latest result
  TagPSRResult Psr = {};                              // 120: lock 3
  std::atomic<uint32_t> ResultFaceID{0};              // 136
  _DataFaceID FaceIDData = {};                        // 140: lock 2
  face_info_t PfidRaw = {};                           // 4368: lock 2
  TagCamSetupResult CamSetup = {};                    // 4604: lock 4
  uint8_t FaceDetect = 0;                             // 4632: lock 5
  uint8_t FaceAbsence = 0;                            // 4633: lock 6
  SERVICE_STATE ServiceOperationMode = SERVICE_STATE(0);            // 4636: lock 7
  DSM_OPERATION_MODE OperationMode = DSM_OPERATION_DETECT;          // 4640: lock 7
  uint8_t CurrentFaceName[kNameSize] = {};            // 4644: lock 2
  uint8_t CurrentFaceMatchName[kNameSize] = {};       // 4664: lock 2
  std::atomic<bool> LeftTurnSignal{false};            // 4684
  std::atomic<bool> RightTurnSignal{false};           // 4685
  std::atomic<bool> BrakeSignal{false};               // 4686
  std::atomic<bool> SeatbeltSignal{false};            // 4687
  std::atomic<bool> Record{false};                    // 4688
  std::atomic<int32_t> ErrorCode{0};                  // 4692: diagnosis bits
  std::atomic<int32_t> MicomVersion[2] = {};          // 4696
  std::atomic<uint32_t> SubSpeed{0};                  // 4704
  std::atomic<bool> GsensorEvent{false};              // 4708
  std::atomic<bool> CameraCovered{false};             // 4709
  std::atomic<bool> SendDriver{false};                // 4710
  std::atomic<bool> Drow{false};                      // 4711
  std::atomic<bool> Dist{false};                      // 4712
  std::atomic<bool> Head{false};                      // 4713
  std::atomic<bool> Yawn{false};                      // 4714
  std::atomic<bool> Phone{false};                     // 4715
  std::atomic<bool> Smoke{false};                     // 4716
  std::atomic<bool> TestMode{false};                  // 4717
  std::atomic<int32_t> SpeedType{0};                  // 4720
  std::atomic<int32_t> WarnCommonSpeed{0};            // 4724: the detection speed
  std::atomic<int32_t> WarnDistSpeed{0};              // 4728
  std::atomic<int32_t> WarnDrowSpeed{0};              // 4732
  std::atomic<int32_t> WarnYawnSpeed{0};              // 4736
  std::atomic<int32_t> WarnPhoneSpeed{0};             // 4740
  std::atomic<int32_t> WarnSmokeSpeed{0};             // 4744
  std::atomic<int32_t> WarnHeaddownSpeed{0};          // 4748
  std::atomic<int32_t> WarnSeatbeltSpeed{0};          // 4752
  std::atomic<uint32_t> SuperCapVolt{0};              // 4756
  std::atomic<bool> SmartPhoneConnected{false};       // 4760
  std::atomic<bool> GpsTrackerMode{false};            // 4761
  char RTSPIP[kRTSPIPSize] = {};                      // 4762
  std::atomic<int32_t> CameraID{0};                   // 4796
  std::atomic<bool> ZUNAConnect{false};               // 4800
  std::atomic<bool> Left_RightSig{false};             // 4801
  std::atomic<uint32_t> PowerVoltage{1400};           // 4804: hundredths of a volt
  std::atomic<uint8_t> Ignition{1};                   // 4808
  std::atomic<uint8_t> ThermalState{0};               // 4809
  std::atomic<bool> MicomRenew{false};                // 4810: 1 CAN path, 0 serial path
  std::atomic<int32_t> MCU_UpdateStatus{0};           // 4812
  std::atomic<uint16_t> GpsSnrAvr{0};                 // 4816
  std::atomic<uint8_t> ButtonEvent{0};                // 4818
  std::atomic<bool> UseBridge{false};                 // 4819
  std::atomic<bool> LegacyClientActive{false};        // 4820
  std::atomic<bool> ZUNACalib{false};                 // 4821
  std::atomic<char> UseGeotap{0};                     // 4822
  std::atomic<bool> CalibLogin{false};                // 4823
  std::atomic<bool> DrawSeatbelt{false};              // 4824
  char WifiMac[kWifiMacSize] = {};                    // 4825
  std::atomic<bool> OSDGsen{false};                   // 4889
  std::atomic<int32_t> GPSFix{0};                     // 4892

  // The locks, in this order from byte 4896 (process-shared).
  mutable Lock GpsLock;            // Latitude, Longitude, Satellites
  mutable Lock FaceInfoLock;       // PfidRaw, FaceIDData, CurrentFaceName, CurrentFaceMatchName
  mutable Lock PsrLock;            // Psr
  mutable Lock CamSetupLock;       // CamSetup
  mutable Lock FaceDetectLock;     // FaceDetect
  mutable Lock FaceAbsenceLock;    // FaceAbsence
  mutable Lock OperationModeLock;  // OperationMode, ServiceOperationMode

 private:
  // Holds the layout's static_asserts (in a member, where the record is
  // complete).
  static void CheckLayout();
};

#endif  // MAIN_KORA_SHARED_DATA_H_
