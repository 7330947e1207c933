// A Neighbours double (main/kora/neighbours.h) that records every call as a
// line such as "RecordManager::Send 6 DRO" or "FMSManager::Snapshot 0 0".
// It binds itself while it lives and binds the one before afterwards.
//
// A test may run an action at a call (OnCall), script the results of the
// calls that answer, and mirror the lines to a file (one write per line), so
// calls made in a forked child can be read by the parent.
#ifndef TESTS_SUPPORT_RECORDING_NEIGHBOURS_H_
#define TESTS_SUPPORT_RECORDING_NEIGHBOURS_H_

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/neighbours.h"

class RecordingNeighbours : public Neighbours {
 public:
  RecordingNeighbours();
  ~RecordingNeighbours() override;

  // Every line so far, or those since the last Take.
  std::vector<std::string> Calls() const;
  std::vector<std::string> Take();
  // How many lines begin with `prefix`.
  size_t Count(const std::string& prefix) const;

  // Also appends each line (and "\n") to `path`.
  void MirrorTo(const std::string& path);
  // Runs `action` after recording each call named `call`
  // ("NetworkManager::StopZUNARec" ...).
  void OnCall(const std::string& call, std::function<void()> action);
  // Results of RecordManager::Send (default 1) and of
  // VidoriManager::statusNotify, one per call (1 once the list is empty).
  void SetSendResult(int result);
  // Result of SnapshotSDManager::initSnp (default true).
  void SetInitSnpResult(bool result);
  // Results of FMSManager::Snapshot and SnapshotSD, whether the picture was
  // taken (and stored) (default true).
  void SetSnapshotResult(bool result);
  void SetSnapshotSdResult(bool result);
  void SetStatusNotifyResults(std::deque<int> results);
  // Inputs read on every service pass, not recorded: the card-detect value
  // (default 1), the USB link flag and the calibration-client state
  // (default 0 each).
  void SetSdDetected(int detected);
  void SetNetUsb(uint8_t link);
  void SetCalibrationClient(uint32_t state);
  // The recorder's storage check (default 1: passed), read every cycle by
  // the fleet threads, not recorded.
  void SetCheckStorage(uint8_t checked);
  // The address NetworkManager::GetIP gives for `ifname` (default none).
  void SetInterfaceAddress(const std::string& ifname, const std::string& address);
  // Result of the vehicle profile export and CAN import (default false).
  void SetProfileResult(bool ok);
  // Result of SysUpdate::CheckUpdateFile (default 0: none pending).
  void SetUpdatePending(int pending);
  // Result of RecordManager::CheckRecTime (default false).
  void SetRecordingSpan(bool inRecording);
  // The text the subtitle collector gets (default empty).
  void SetSubtitleText(std::string text);
  // Capture time of a packet queue's oldest key packet (default: the
  // current time, as an empty queue answers).
  void SetPacketTimestamp(PacketTimestampQueue queue, time_t seconds);

  int RecordManagerSend(__record_msgid_type id, void* p1, void* p2, void* p3, void* p4) override;
  void RecordManagerStop() override;
  void DRVRecordStart() override;
  void DRVRecordRecStart() override;
  void DRVRecordOnDestroy() override;
  void DRVCollectorStart() override;
  void DRVCollectorSetGsenEvent() override;
  void DRVCollectorOnDestroy() override;
  bool SnapshotSDManagerInitSnp() override;
  void SnapshotSDManagerClearStorage() override;
  void ZodiManagerSetDsmEvent(const char* code) override;
  void ZodiManagerSetVideoCompleted() override;
  uint8_t RecordManagerGetCheckStorage() override;
  // "RecordStorage::GetDSMPlayBackFile <begin> <end> <out>"; the action
  // bound to it may write the file; answers the file's size under the
  // root (0 when there is none).
  int RecordStorageGetDSMPlayBackFile(long begin, long end, char* out) override;
  void SubBufManagerInit() override;
  void SubBufManagerDelete() override;
  void SubBufManagerSetOnvifStream(bool on) override;
  void SubBufManagerSendOnvifFrame(void* data, int size, bool key) override;
  void SubBufManagerSendOnvifaFrame(void* data, int size) override;
  void TrevoOpen() override;
  void TrevoAwrite(void* data, int size, const timeval& time) override;
  // "trevo_vwrite <width>x<height> <tv_sec> osd|none"
  void TrevoVwrite(void* data, int width, int height, const timeval& time, ZKRealTime* osd) override;
  void TrevoClose() override;
  void SubtitleCollectorBuild(std::string& text) override;
  timeval CodecManagerPacketTimestamp(PacketTimestampQueue queue) override;
  bool FMSManagerSnapshot(SANPSHOT_TYPE kind, bool immediate) override;
  bool FMSManagerSnapshotSD(SANPSHOT_TYPE kind) override;
  void VidoriManagerMakeSnapshot(int kind) override;
  int VidoriManagerStatusNotify() override;
  // Whether the Ethernet link is up (false until set).
  void SetEthConnect(bool up) { mEthConnect.store(up); }
  bool NetworkManagerGetEthConnect(int interface) override;
  void TFMSFileManagerWitreEvtInfo(int kind, unsigned long long timeMs) override;
  void FleetBackEndDelete(int fmsFormat) override;
  void FleetBackEndStart(int fmsFormat) override;
  // "Trevo::CreateFile <event>"; answers the set result (default 0).
  int TrevoCreateFile(__ZkShareData* request) override;
  void SetTrevoResult(int result);
  void ZUNALinkManagerInputRawMessage(const uint8_t* data, size_t length) override;
  // "FMSManager::InputZUNA_FMSData <len>"; the bytes are kept in order.
  void FMSManagerInputZUNA_FMSData(const uint8_t* data, size_t length) override;
  std::string ZunaFleetBytes() const;
  // "DLCManager::OnReadSerial <len>" ...; each answers 1.
  int DLCManagerOnReadSerial(const char* data, unsigned len) override;
  int GeotabManagerOnReadSerial(const char* data, unsigned len) override;
  int ZodiManagerOnReadSerial(const char* data, unsigned len) override;
  void MpkgTxStart(bool enable) override;
  void MpkgSuperCapOff(int milliseconds) override;
  void MpkgMicomUpdate() override;
  void MpkgImgUpdate(bool start) override;
  void MpkgSetSpeedFactor() override;
  void MpkgSetRpmFactor() override;
  void SerialMicomStopWatchdog() override;
  void SerialMicomTxCancelTimer() override;
  void DeviceManagerStop() override;
  void ManufactureDelete() override;
  void DataManagerDeInit() override;
  void NetworkManagerStopZUNARec() override;
  void NetworkManagerStop() override;
  int DeviceSdcardGetSDdetected() override;
  void DeviceWiFiManagerRequestOnWiFi() override;
  void DeviceWifiFactoryStart(int mode, std::function<void(int)> notify) override;
  void DeviceWifiFactoryStop() override;
  bool SysUpdateCheckUpdateFile(SysUpdate& updater, bool sd) override;
  bool SysUpdateUpdateProcess(SysUpdate& updater) override;
  // "SysUpdate::TFindVehicle"; answers as CheckUpdateFile (SetUpdatePending).
  bool SysUpdateTFindVehicle(SysUpdate& updater) override;
  // "RecordManager::CheckRecTime <seconds> <duration>"; answers
  // SetRecordingSpan (default false: the span is not being recorded).
  bool RecordManagerCheckRecTime(long long timeSec, int durationSec) override;
  // "RecordStorage::GetSnapshotFile <seconds> <path>" and
  // "RecordStorage::GetPlayBackFile <start> <end> <path> <mode>": the action
  // bound to them may write the file; true when it exists under the root.
  bool RecordStorageGetSnapshotFile(long long timeSec, const std::string& path) override;
  bool RecordStorageGetPlayBackFile(long long startSec, long long endSec, const std::string& path, int mode) override;
  void CameraFileOnSdcard() override;
  uint32_t DataManagerElapsedTimeFromLastReq() override;
  void DataManagerSetCaptureResultOn(unsigned result) override;
  uint8_t NetworkManagerNetUSB() override;
  void NetworkManagerNetProcDown() override;
  void NetworkManagerRequestVistraOn(bool start, bool bridge) override;
  void MpkgCanRefresh() override;
  void SerialMicomTxStop() override;
  void SerialMicomRxStop() override;
  void SerialMicomTxStart() override;
  void SerialMicomRxStart() override;
  void ZUNALinkManagerStart() override;
  void ZUNALinkManagerStop() override;
  void ZUNALinkManagerDestroy() override;
  // Not recorded (asked with every ping).
  bool NetworkManagerGetIP(char* dst, size_t size, const char* ifname) override;
  bool VehicleProfileExport(const calib_conf& staged) override;
  bool VehicleProfileImportCan(calib_conf& staged) override;

 private:
  // Records `call` followed by `arguments` (if any) and runs its action.
  void Record(const std::string& call, const std::string& arguments = std::string());

  Neighbours* mPrevious;
  mutable std::mutex mMutex;
  std::vector<std::string> mLines;
  size_t mTaken = 0;
  std::string mMirror;
  std::map<std::string, std::function<void()>> mActions;
  int mTrevoResult = 0;
  std::string mZunaFleetBytes;
  int mSendResult = 1;
  bool mInitSnpResult = true;
  bool mSnapshotResult = true;
  bool mSnapshotSdResult = true;
  std::deque<int> mStatusResults;
  int mSdDetected = 1;
  uint8_t mNetUsb = 0;
  uint32_t mCalibrationClient = 0;
  bool mRecordingSpan = false;
  int mUpdatePending = 0;
  std::atomic<uint8_t> mCheckStorage{1};
  std::string mSubtitle;
  std::map<PacketTimestampQueue, time_t> mPacketTimes;
  std::map<std::string, std::string> mAddresses;
  bool mProfileResult = false;
  std::atomic<bool> mEthConnect{false};
};

#endif  // TESTS_SUPPORT_RECORDING_NEIGHBOURS_H_
