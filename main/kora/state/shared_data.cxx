/*
 * Defines the out-of-line members of the shared state record. These are a compile-time check of
 * its byte layout, the accessors for compound values that sit behind the record's own upgradable
 * mutexes, the bounded text copies and the routine that fills the detection and warning
 * thresholds. Each guarded accessor builds a Boost scoped or sharable guard on exactly one lock,
 * copies the value while the guard lives and releases it when the guard leaves scope. Writers take
 * their lock exclusively and most readers take it shared. SetDetSpeedMode either zeroes every
 * threshold or copies them from the ConfigManager singleton.
 */
#include "main/kora/state/shared_data.h"

#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/sharable_lock.hpp>

#include <cstring>
#include <type_traits>

#include "main/kora/config/config_manager.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"

namespace {
using Exclusive = boost::interprocess::scoped_lock<SharedData::Lock>;
using Shared = boost::interprocess::sharable_lock<SharedData::Lock>;
}  // namespace

// Every field takes its default member initializer, for example DebugSpeed 40, PowerVoltage 1400,
// Ignition 1 and OperationMode DSM_OPERATION_DETECT.
SharedData::SharedData() = default;

// Nothing calls this for an effect. Its static_asserts are checked whenever the member is
// compiled, so reordering, resizing or retyping a field breaks the build instead of silently
// moving the offsets that other mappers of the board rely on.
void SharedData::CheckLayout() {
  // offsetof is only conditionally supported on a type without standard layout, and standard
  // layout keeps the members at increasing offsets in declaration order.
  static_assert(std::is_standard_layout<SharedData>::value, "the board's offsets need a standard layout");
  // Several processes may map the board: every atomic must be lock-free.
  static_assert(std::atomic<bool>::is_always_lock_free, "lock-free bool");
  static_assert(std::atomic<uint8_t>::is_always_lock_free, "lock-free u8");
  static_assert(std::atomic<char>::is_always_lock_free, "lock-free char");
  static_assert(std::atomic<uint16_t>::is_always_lock_free, "lock-free u16");
  static_assert(std::atomic<int32_t>::is_always_lock_free, "lock-free i32");
  static_assert(std::atomic<uint32_t>::is_always_lock_free, "lock-free u32");
  // GpsAux and Reserved48 are atomic doubles, so 8-byte atomics must also be lock-free.
  static_assert(std::atomic<double>::is_always_lock_free, "lock-free double");

  // Gaps come from alignment. GpsValid is a bool at 16 while Latitude, a double, must start at 24,
  // so bytes 17 to 23 are padding.
  static_assert(offsetof(SharedData, DebugMode) == 0, "DebugMode");
  static_assert(offsetof(SharedData, DebugSpeed) == 4, "DebugSpeed");
  static_assert(offsetof(SharedData, Speed) == 8, "Speed");
  static_assert(offsetof(SharedData, Rpm) == 12, "Rpm");
  static_assert(offsetof(SharedData, GpsValid) == 16, "GpsValid");
  static_assert(offsetof(SharedData, Latitude) == 24, "Latitude");
  static_assert(offsetof(SharedData, Longitude) == 32, "Longitude");
  static_assert(offsetof(SharedData, GpsAux) == 40, "GpsAux");
  static_assert(offsetof(SharedData, Reserved48) == 48, "Reserved48");
  static_assert(offsetof(SharedData, Satellites) == 56, "Satellites");
  static_assert(offsetof(SharedData, GsensorX) == 60, "GsensorX");
  static_assert(offsetof(SharedData, GsensorY) == 64, "GsensorY");
  static_assert(offsetof(SharedData, GsensorZ) == 68, "GsensorZ");
  static_assert(offsetof(SharedData, PoseYaw) == 72, "PoseYaw");
  static_assert(offsetof(SharedData, PosePitch) == 76, "PosePitch");
  static_assert(offsetof(SharedData, PoseRawYaw) == 80, "PoseRawYaw");
  static_assert(offsetof(SharedData, PoseRawPitch) == 84, "PoseRawPitch");
  static_assert(offsetof(SharedData, Reserved88) == 88, "Reserved88");
  static_assert(offsetof(SharedData, Reserved92) == 92, "Reserved92");
  static_assert(offsetof(SharedData, Reserved96) == 96, "Reserved96");
  static_assert(offsetof(SharedData, YawLimitLeft) == 100, "YawLimitLeft");
  static_assert(offsetof(SharedData, YawLimitRight) == 104, "YawLimitRight");
  static_assert(offsetof(SharedData, PitchLimitUp) == 108, "PitchLimitUp");
  static_assert(offsetof(SharedData, PitchLimitDown) == 112, "PitchLimitDown");
  static_assert(offsetof(SharedData, Pfid) == 116, "Pfid");
  static_assert(offsetof(SharedData, Psr) == 120, "Psr");
  // Psr at 120 and ResultFaceID at 136 fix the footprint of TagPSRResult, including any padding,
  // at 16 bytes.
  static_assert(offsetof(SharedData, ResultFaceID) == 136, "ResultFaceID");
  static_assert(offsetof(SharedData, FaceIDData) == 140, "FaceIDData");
  // From 140 to 4368, _DataFaceID occupies 4228 bytes, including any padding before PfidRaw.
  static_assert(offsetof(SharedData, PfidRaw) == 4368, "PfidRaw");
  static_assert(offsetof(SharedData, CamSetup) == 4604, "CamSetup");
  static_assert(offsetof(SharedData, FaceDetect) == 4632, "FaceDetect");
  // The two bytes lie next to each other under different locks. Distinct bytes are separate memory
  // locations, so holding one lock never has to cover the other byte.
  static_assert(offsetof(SharedData, FaceAbsence) == 4633, "FaceAbsence");
  static_assert(offsetof(SharedData, ServiceOperationMode) == 4636, "ServiceOperationMode");
  static_assert(offsetof(SharedData, OperationMode) == 4640, "OperationMode");
  static_assert(offsetof(SharedData, CurrentFaceName) == 4644, "CurrentFaceName");
  static_assert(offsetof(SharedData, CurrentFaceMatchName) == 4664, "CurrentFaceMatchName");
  static_assert(offsetof(SharedData, LeftTurnSignal) == 4684, "LeftTurnSignal");
  static_assert(offsetof(SharedData, RightTurnSignal) == 4685, "RightTurnSignal");
  static_assert(offsetof(SharedData, BrakeSignal) == 4686, "BrakeSignal");
  static_assert(offsetof(SharedData, SeatbeltSignal) == 4687, "SeatbeltSignal");
  static_assert(offsetof(SharedData, Record) == 4688, "Record");
  static_assert(offsetof(SharedData, ErrorCode) == 4692, "ErrorCode");
  static_assert(offsetof(SharedData, MicomVersion) == 4696, "MicomVersion");
  static_assert(offsetof(SharedData, SubSpeed) == 4704, "SubSpeed");
  static_assert(offsetof(SharedData, GsensorEvent) == 4708, "GsensorEvent");
  static_assert(offsetof(SharedData, CameraCovered) == 4709, "CameraCovered");
  static_assert(offsetof(SharedData, SendDriver) == 4710, "SendDriver");
  static_assert(offsetof(SharedData, Drow) == 4711, "Drow");
  static_assert(offsetof(SharedData, Dist) == 4712, "Dist");
  static_assert(offsetof(SharedData, Head) == 4713, "Head");
  static_assert(offsetof(SharedData, Yawn) == 4714, "Yawn");
  static_assert(offsetof(SharedData, Phone) == 4715, "Phone");
  static_assert(offsetof(SharedData, Smoke) == 4716, "Smoke");
  static_assert(offsetof(SharedData, TestMode) == 4717, "TestMode");
  static_assert(offsetof(SharedData, SpeedType) == 4720, "SpeedType");
  static_assert(offsetof(SharedData, WarnCommonSpeed) == 4724, "WarnCommonSpeed");
  static_assert(offsetof(SharedData, WarnDistSpeed) == 4728, "WarnDistSpeed");
  static_assert(offsetof(SharedData, WarnDrowSpeed) == 4732, "WarnDrowSpeed");
  static_assert(offsetof(SharedData, WarnYawnSpeed) == 4736, "WarnYawnSpeed");
  static_assert(offsetof(SharedData, WarnPhoneSpeed) == 4740, "WarnPhoneSpeed");
  static_assert(offsetof(SharedData, WarnSmokeSpeed) == 4744, "WarnSmokeSpeed");
  static_assert(offsetof(SharedData, WarnHeaddownSpeed) == 4748, "WarnHeaddownSpeed");
  static_assert(offsetof(SharedData, WarnSeatbeltSpeed) == 4752, "WarnSeatbeltSpeed");
  static_assert(offsetof(SharedData, SuperCapVolt) == 4756, "SuperCapVolt");
  static_assert(offsetof(SharedData, SmartPhoneConnected) == 4760, "SmartPhoneConnected");
  static_assert(offsetof(SharedData, GpsTrackerMode) == 4761, "GpsTrackerMode");
  // RTSPIP follows the two bools at 4760 and 4761 and its 32 bytes end at 4794. CameraID then
  // starts at 4796 for 4-byte alignment.
  static_assert(offsetof(SharedData, RTSPIP) == 4762, "RTSPIP");
  static_assert(offsetof(SharedData, CameraID) == 4796, "CameraID");
  static_assert(offsetof(SharedData, ZUNAConnect) == 4800, "ZUNAConnect");
  static_assert(offsetof(SharedData, Left_RightSig) == 4801, "Left_RightSig");
  static_assert(offsetof(SharedData, PowerVoltage) == 4804, "PowerVoltage");
  static_assert(offsetof(SharedData, Ignition) == 4808, "Ignition");
  static_assert(offsetof(SharedData, ThermalState) == 4809, "ThermalState");
  static_assert(offsetof(SharedData, MicomRenew) == 4810, "MicomRenew");
  static_assert(offsetof(SharedData, MCU_UpdateStatus) == 4812, "MCU_UpdateStatus");
  static_assert(offsetof(SharedData, GpsSnrAvr) == 4816, "GpsSnrAvr");
  static_assert(offsetof(SharedData, ButtonEvent) == 4818, "ButtonEvent");
  static_assert(offsetof(SharedData, UseBridge) == 4819, "UseBridge");
  static_assert(offsetof(SharedData, LegacyClientActive) == 4820, "LegacyClientActive");
  static_assert(offsetof(SharedData, ZUNACalib) == 4821, "ZUNACalib");
  static_assert(offsetof(SharedData, UseGeotap) == 4822, "UseGeotap");
  static_assert(offsetof(SharedData, CalibLogin) == 4823, "CalibLogin");
  static_assert(offsetof(SharedData, DrawSeatbelt) == 4824, "DrawSeatbelt");
  // 4825 plus 64 bytes puts OSDGsen at 4889. GPSFix is aligned up to 4892, and its 4 bytes end the
  // data at 4896, which is kDataSize.
  static_assert(offsetof(SharedData, WifiMac) == 4825, "WifiMac");
  static_assert(offsetof(SharedData, OSDGsen) == 4889, "OSDGsen");
  static_assert(offsetof(SharedData, GPSFix) == 4892, "GPSFix");

  // The seven locks follow the data in table order. Their size is the
  // platform's (128 bytes on the box's 32-bit ARM, 144 on x86-64).
  static_assert(offsetof(SharedData, GpsLock) == kDataSize, "locks follow the data");
  // The factor is 6, not 7, because OperationModeLock is the seventh lock counted from offset zero
  // of the lock area.
  static_assert(offsetof(SharedData, OperationModeLock) == kDataSize + 6 * sizeof(Lock), "seven locks in order");
  // This also rules out any trailing padding after the last lock.
  static_assert(sizeof(SharedData) == kDataSize + 7 * sizeof(Lock), "the board ends with lock 7");
#if defined(__arm__)
  // With 128-byte locks, lock n starts at 4896 + (n-1)*128. Lock 2 is at 5024, lock 7 at 4896 +
  // 6*128 = 5664, and the whole board is 4896 + 7*128 = 5792 bytes.
  static_assert(sizeof(Lock) == 128, "upgradable mutex on the box");
  static_assert(offsetof(SharedData, FaceInfoLock) == 5024, "lock 2");
  static_assert(offsetof(SharedData, PsrLock) == 5152, "lock 3");
  static_assert(offsetof(SharedData, CamSetupLock) == 5280, "lock 4");
  static_assert(offsetof(SharedData, FaceDetectLock) == 5408, "lock 5");
  static_assert(offsetof(SharedData, FaceAbsenceLock) == 5536, "lock 6");
  static_assert(offsetof(SharedData, OperationModeLock) == 5664, "lock 7");
  static_assert(sizeof(SharedData) == 5792, "the board's size on the box");
#endif
}

// Both coordinates are written under one exclusive hold. A reader holding GpsLock shared therefore
// sees a matching pair, never a new latitude with an old longitude.
void SharedData::SetLaLongitude(const double& latitude, const double& longitude) {
  Exclusive lock(GpsLock);
  Latitude = latitude;
  Longitude = longitude;
}

// The shared hold lets several readers copy at once while blocking SetLaLongitude and
// SetSatellites.
void SharedData::GetLaLongitude(double& latitude, double& longitude) const {
  Shared lock(GpsLock);
  latitude = Latitude;
  longitude = Longitude;
}

void SharedData::SetSatellites(const int& satellites) {
  Exclusive lock(GpsLock);
  Satellites = satellites;
}

// This reader takes GpsLock exclusively, so it waits for GetLaLongitude readers as well as for
// writers.
int SharedData::GetSatellites() const {
  Exclusive lock(GpsLock);
  return Satellites;
}

void SharedData::SetPsr(const TagPSRResult& psr) {
  Exclusive lock(PsrLock);
  Psr = psr;
}

// The whole TagPSRResult is copied while the lock is held, so the caller gets one consistent
// record.
void SharedData::GetPsr(TagPSRResult& psr) const {
  Shared lock(PsrLock);
  psr = Psr;
}

// PfidRaw shares FaceInfoLock with FaceIDData and both name buffers. A write to any one of the
// four blocks readers of all of them.
void SharedData::SetPfidRaw(const face_info_t& face) {
  Exclusive lock(FaceInfoLock);
  PfidRaw = face;
}

void SharedData::GetPfidRaw(face_info_t& face) const {
  Shared lock(FaceInfoLock);
  face = PfidRaw;
}

void SharedData::SetFaceIDData(const _DataFaceID& data) {
  Exclusive lock(FaceInfoLock);
  FaceIDData = data;
}

void SharedData::GetFaceIDData(_DataFaceID& data) const {
  Shared lock(FaceInfoLock);
  data = FaceIDData;
}

void SharedData::SetCamSetup(const TagCamSetupResult& setup) {
  Exclusive lock(CamSetupLock);
  CamSetup = setup;
}

void SharedData::GetCamSetup(TagCamSetupResult& setup) const {
  Shared lock(CamSetupLock);
  setup = CamSetup;
}

// Only faceInView moves. The other members of the caller's record are ignored here, and the getter
// leaves them untouched.
void SharedData::SetFaceDetect(const TagFaceDetectResult& result) {
  Exclusive lock(FaceDetectLock);
  FaceDetect = result.faceInView;
}

void SharedData::GetFaceDetect(TagFaceDetectResult& result) const {
  Shared lock(FaceDetectLock);
  result.faceInView = FaceDetect;
}

// Only absence moves, under a lock separate from FaceDetect's, so the two flags can be updated
// independently.
void SharedData::SetFaceAbsence(const TagFaceDetectResult& result) {
  Exclusive lock(FaceAbsenceLock);
  FaceAbsence = result.absence;
}

void SharedData::GetFaceAbsence(TagFaceDetectResult& result) const {
  Shared lock(FaceAbsenceLock);
  result.absence = FaceAbsence;
}

// A null name returns before locking. Otherwise exactly kNameSize bytes are read from name
// whatever length says, so a shorter source buffer would be over-read.
void SharedData::SetCurrentFaceName(const unsigned char* name, int /*length*/) {
  if (name == nullptr) return;
  Exclusive lock(FaceInfoLock);
  std::memcpy(CurrentFaceName, name, kNameSize);
}

// Writes exactly 20 bytes into name and leaves length unchanged. The exclusive hold also keeps
// other readers of FaceInfoLock out while copying.
void SharedData::GetCurrentFaceName(unsigned char* name, int& /*length*/) const {
  if (name == nullptr) return;
  Exclusive lock(FaceInfoLock);
  std::memcpy(name, CurrentFaceName, kNameSize);
}

void SharedData::SetCurrentFaceMatchName(const unsigned char* name, int /*length*/) {
  if (name == nullptr) return;
  Exclusive lock(FaceInfoLock);
  std::memcpy(CurrentFaceMatchName, name, kNameSize);
}

void SharedData::GetCurrentFaceMatchName(unsigned char* name, int& /*length*/) const {
  if (name == nullptr) return;
  Exclusive lock(FaceInfoLock);
  std::memcpy(name, CurrentFaceMatchName, kNameSize);
}

// Both mode fields share OperationModeLock, but each accessor holds it alone, so no call reads or
// writes the pair together.
void SharedData::SetServiceOperationMode(SERVICE_STATE state) {
  Exclusive lock(OperationModeLock);
  ServiceOperationMode = state;
}

SERVICE_STATE SharedData::GetServiceOperationMode() const {
  Shared lock(OperationModeLock);
  return ServiceOperationMode;
}

void SharedData::SetOperationMode(DSM_OPERATION_MODE mode) {
  Exclusive lock(OperationModeLock);
  OperationMode = mode;
}

DSM_OPERATION_MODE SharedData::GetOperationMode() const {
  Shared lock(OperationModeLock);
  return OperationMode;
}

// No lock is taken for RTSPIP. The copy is bounded by the array handed to CopyText, not by the
// caller's text length.
void SharedData::SetRTSPIP(const char* ip) {
  if (ip == nullptr) return;
  CopyText(RTSPIP, ip);
}

// Both sizes passed are kRTSPIPSize, so ip must point to at least 32 writable bytes.
void SharedData::GetRTSPIP(char* ip) const {
  if (ip == nullptr) return;
  CopyField(ip, kRTSPIPSize, RTSPIP, kRTSPIPSize);
}

void SharedData::SetWifiMac(const char* mac) {
  if (mac == nullptr) return;
  CopyText(WifiMac, mac);
}

// As with RTSPIP, mac must point to at least kWifiMacSize (64) writable bytes.
void SharedData::GetWifiMac(char* mac) const {
  if (mac == nullptr) return;
  CopyField(mac, kWifiMacSize, WifiMac, kWifiMacSize);
}

void SharedData::SetDetSpeedMode(bool test) {
  // The log prints test as 1 or 0, followed by an empty string.
  DeviceDebug::Print(DeviceDebug::White, "detect speed Test Mode [%d]\n%s\n", test ? 1 : 0, "");
  // In test mode the config is not consulted. TestMode becomes true, which also makes GetSpeed
  // return 0, and all nine thresholds become 0 before returning.
  if (test) {
    TestMode.store(true, std::memory_order_relaxed);
    // Each store is a separate relaxed store, so another thread may see the thresholds change one
    // at a time.
    for (std::atomic<int32_t>* speed : {&SpeedType, &WarnCommonSpeed, &WarnDrowSpeed, &WarnDistSpeed, &WarnYawnSpeed,
                                        &WarnPhoneSpeed, &WarnSmokeSpeed, &WarnHeaddownSpeed, &WarnSeatbeltSpeed}) {
      speed->store(0, std::memory_order_relaxed);
    }
    return;
  }
  // Outside test mode, TestMode is taken from the calibration config's DSM.TestMode rather than
  // from the argument. Passing false can therefore still leave TestMode true.
  ConfigManager* settings = ConfigManager::Instance();
  const bool testMode = settings->GetCalibConf()->DSM.TestMode;
  TestMode.store(testMode, std::memory_order_relaxed);
  SpeedType.store(settings->GetDetectSpeedType(), std::memory_order_relaxed);
  WarnCommonSpeed.store(settings->GetDetectSpeed(), std::memory_order_relaxed);
  WarnDrowSpeed.store(settings->GetWarnSpeed(WORKING_SPEED_DROWSINESS), std::memory_order_relaxed);
  WarnDistSpeed.store(settings->GetWarnSpeed(WORKING_SPEED_DISTRACTION), std::memory_order_relaxed);
  WarnYawnSpeed.store(settings->GetWarnSpeed(WORKING_SPEED_YAWNING), std::memory_order_relaxed);
  WarnPhoneSpeed.store(settings->GetWarnSpeed(WORKING_SPEED_PHONE), std::memory_order_relaxed);
  WarnSmokeSpeed.store(settings->GetWarnSpeed(WORKING_SPEED_SMOKING), std::memory_order_relaxed);
  WarnHeaddownSpeed.store(settings->GetWarnSpeed(WORKING_SPEED_HEADDOWN), std::memory_order_relaxed);
  // This parses as (IsVSS() || !testMode) ? warn speed : 0. With a speed sensor, or with config
  // test mode off, the configured seat-belt speed is stored. Only IsVSS() false together with
  // testMode true stores 0.
  WarnSeatbeltSpeed.store(settings->IsVSS() || !testMode ? settings->GetWarnSpeed(WORKING_SPEED_SEATBELT) : 0,
                          std::memory_order_relaxed);
}
