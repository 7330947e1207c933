// Neighbours: the one seam between the subsystems of kora7 and the calls
// they make into neighbouring subsystems (the recorder, the fleet
// back-ends, the device, micro-controller and network managers ...), kept
// so that tests can stand in for a neighbour.
//
// Callers never reach such a neighbour directly: they call
// Neighbours::Get().<Call>(...). The device's own Neighbours (the bodies in
// neighbours.cxx) forwards each call to the neighbour's class; a call to a
// neighbour that has no object yet (a back-end of another format, a link
// not started) does nothing, or gives the answer of a device without it.
//
// Tests bind a recording double, a subclass that overrides what it records
// (tests/support/recording_neighbours.h), with Bind and bind the device's
// again with Bind(nullptr). Bind before the threads that call it start.
//
// Adding a call: a virtual method named after the neighbour's class and
// call, with the call's arguments, forwarding in neighbours.cxx, and a
// recording override in the test double.
#ifndef MAIN_KORA_NEIGHBOURS_H_
#define MAIN_KORA_NEIGHBOURS_H_

#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <string>

#include "main/kora/fleet/snapshot_type.h"
#include "main/kora/record/packet_timestamp_queue.h"
#include "main/kora/record/record_message.h"

class SysUpdate;
struct __ZkShareData;
struct calib_conf;
struct ZKRealTime;

class Neighbours {
 public:
  Neighbours() = default;
  virtual ~Neighbours() = default;

  Neighbours(const Neighbours&) = delete;
  Neighbours& operator=(const Neighbours&) = delete;

  // The bound double, else the device's own.
  static Neighbours& Get();
  // Binds `neighbours` (null: the device's own again); returns the double
  // bound before, or null.
  static Neighbours* Bind(Neighbours* neighbours);

  // --- Recording -----------------------------------------------------------
  // RecordManager::Send.
  virtual int RecordManagerSend(__record_msgid_type id, void* p1, void* p2, void* p3, void* p4);
  // RecordManager::ThreadStop, returning once the recorder's thread has left
  // its loop (it writes no more to the SD card). Shut-down.
  virtual void RecordManagerStop();
  // The driving-data recorder: DRVRecord started (Start(0, 0)), its
  // RecStart and OnDestroy; DRVCollector started, SetGsenEvent (a shock
  // marked in the driving data) and OnDestroy. The recorder calls them;
  // the device's own forward them to DRVRecord and DRVCollector.
  virtual void DRVRecordStart();
  virtual void DRVRecordRecStart();
  virtual void DRVRecordOnDestroy();
  virtual void DRVCollectorStart();
  virtual void DRVCollectorSetGsenEvent();
  virtual void DRVCollectorOnDestroy();
  // The SD-card snapshot store: initSnp (false when the store must be
  // cleared) and clearStorage.
  virtual bool SnapshotSDManagerInitSnp();
  virtual void SnapshotSDManagerClearStorage();
  // The ZodiTech back-end: setDsmEvent (a driver-monitoring clip with that
  // code began) and setVideoCompleted (it ended).
  virtual void ZodiManagerSetDsmEvent(const char* code);
  virtual void ZodiManagerSetVideoCompleted();
  // RecordManager::GetCheckStorage: 1 once the recorder found the card's
  // storage usable.
  virtual uint8_t RecordManagerGetCheckStorage();
  // RecordStorage::GetDSMPlayBackFile: the driver-monitoring video from
  // `begin` to `end` (seconds since the epoch) as one MP4 file at the
  // device path `out`; the file's size, 0 when none was made.
  virtual int RecordStorageGetDSMPlayBackFile(long begin, long end, char* out);
  // The encode stage's neighbours. Singleton<SubBufManager> created, its
  // SubCodecInit, its thread started (Start(0, 0)); its deletion (instance
  // cleared); its SetOnvifStream, SendOnvifFrame and SendOnvifaFrame.
  virtual void SubBufManagerInit();
  virtual void SubBufManagerDelete();
  virtual void SubBufManagerSetOnvifStream(bool on);
  virtual void SubBufManagerSendOnvifFrame(void* data, int size, bool key);
  virtual void SubBufManagerSendOnvifaFrame(void* data, int size);
  // The media library's clip muxer glue: trevo_open, trevo_awrite (an AAC
  // frame with its capture time), trevo_vwrite (a width x height NV12
  // clip frame with its capture time and the overlay record, or null),
  // trevo_close.
  virtual void TrevoOpen();
  virtual void TrevoAwrite(void* data, int size, const timeval& time);
  virtual void TrevoVwrite(void* data, int width, int height, const timeval& time, ZKRealTime* osd);
  virtual void TrevoClose();
  // The subtitle collector's text of the moment (driving data), into
  // `text`; empty when there is none.
  virtual void SubtitleCollectorBuild(std::string& text);
  // CodecManager's Get...PacketTimestamp of `queue`: the capture time of the
  // queue's oldest key packet, the current time when the queue is empty.
  // A new recording file is named after it.
  virtual timeval CodecManagerPacketTimestamp(PacketTimestampQueue queue);

  // --- Fleet back-ends -----------------------------------------------------
  virtual bool FMSManagerSnapshot(SANPSHOT_TYPE kind, bool immediate);
  virtual bool FMSManagerSnapshotSD(SANPSHOT_TYPE kind);
  virtual void VidoriManagerMakeSnapshot(int kind);
  // Non-zero when the status message went out.
  virtual int VidoriManagerStatusNotify();
  virtual void TFMSFileManagerWitreEvtInfo(int kind, unsigned long long timeMs);
  // Stops and deletes the fleet back-ends that exist (DLCManager,
  // GeotabManager, VidoriManager with its sender and position reporter,
  // ZodiManager, TFMSManager, FMSManager) and clears their instance
  // pointers. Shut-down.
  virtual void FleetBackEndDelete(int fmsFormat);
  // Starts the back-end the FMSFormat setting chooses: FMSManager's thread
  // for its formats, DLCManager's for 2, GeotabManager's for 3,
  // ZodiManager's for 4, TFMSManager's for 6, VidoriManager's for 7.
  // Start-up, before the service thread.
  virtual void FleetBackEndStart(int fmsFormat);
  // trevo_create_file: hands a clip request to the media library; 0 when it
  // was not taken (the caller keeps the record).
  virtual int TrevoCreateFile(__ZkShareData* request);
  // ZUNALinkManager::inputRawMessage: data from the fleet terminal for the
  // companion camera.
  virtual void ZUNALinkManagerInputRawMessage(const uint8_t* data, size_t length);
  // FMSManager::InputZUNA_FMSData: bytes from the companion camera for the
  // fleet terminal (dropped while there is no back-end).
  virtual void FMSManagerInputZUNA_FMSData(const uint8_t* data, size_t length);
  // The readers of the other back-ends that a fleet transport routes bytes
  // to (DLCManager, GeotabManager, ZodiManager ::OnReadSerial): the number
  // of bytes to read next.
  virtual int DLCManagerOnReadSerial(const char* data, unsigned len);
  virtual int GeotabManagerOnReadSerial(const char* data, unsigned len);
  virtual int ZodiManagerOnReadSerial(const char* data, unsigned len);

  // --- Devices and the micro-controller ------------------------------------
  // mpkgTxStart: CAN status frames allowed (true) or not (nothing when no
  // CAN link was made).
  virtual void MpkgTxStart(bool enable);
  // mpkgSuperCapOff: the board cuts the super-capacitor supply, then that
  // many milliseconds pass.
  virtual void MpkgSuperCapOff(int milliseconds);
  // mpkgMicomUpdate: the micro-controller link checks /tmp/kora22.sparse and
  // begins the firmware transfer; its outcome arrives later as the board's
  // micro-controller update status (3 failed, 4 done).
  virtual void MpkgMicomUpdate();
  // mpkgImgUpdate: false stops the micro-controller link, true starts it
  // again (around the write of an image that reaches the micro-controller).
  virtual void MpkgImgUpdate(bool start);
  // mpkgCanRefresh: the CAN thread re-reads the CAN settings and re-applies
  // its receive filters (after a new vehicle-signal profile).
  virtual void MpkgCanRefresh();
  // The serial path's links stopped (deleted) and started again
  // (g_micom_tx_stop ...), around a new vehicle-signal profile.
  virtual void SerialMicomTxStop();
  virtual void SerialMicomRxStop();
  virtual void SerialMicomTxStart();
  virtual void SerialMicomRxStart();
  // mpkgSetSpeedFactor / mpkgSetRpmFactor: the CAN link re-reads the speed /
  // engine-speed factor setting (the web server corrected it).
  virtual void MpkgSetSpeedFactor();
  virtual void MpkgSetRpmFactor();
  // SerialMicomTx::stop_watchdog(true) of the serial sender, if it exists.
  virtual void SerialMicomStopWatchdog();
  // SerialMicomTx::CancelTimer of the serial sender, if it exists (the clock
  // was set from GPS time).
  virtual void SerialMicomTxCancelTimer();
  // DeviceManager::ThreadStop.
  virtual void DeviceManagerStop();
  // DeviceSdcard::GetSDdetected: 1 when a card sits in the slot.
  virtual int DeviceSdcardGetSDdetected();
  // DeviceWiFiManager::RequestOnWiFi: the Wi-Fi manager's next check
  // switches Wi-Fi on.
  virtual void DeviceWiFiManagerRequestOnWiFi();
  // Singleton<DeviceWiFiManager> created (argument 0) and started; its
  // ThreadStop; its ThreadExit, deletion and instance cleared. The device
  // manager's creation and end.
  virtual void DeviceWiFiManagerStart();
  virtual void DeviceWiFiManagerStop();
  virtual void DeviceWiFiManagerDelete();
  // The factory test's Wi-Fi dongle: DeviceWifi made when there is none,
  // `notify` bound as its callback, CheckDongleType, Start(mode); and its
  // Stop and deletion (the callback released first).
  virtual void DeviceWifiFactoryStart(int mode, std::function<void(int)> notify);
  virtual void DeviceWifiFactoryStop();
  // SysUpdate::CheckUpdateFile of the service thread's updater: true when
  // an update is pending.
  virtual bool SysUpdateCheckUpdateFile(SysUpdate& updater, bool sd);
  // SysUpdate::UpdateProcess: installs what the check found (no reboot);
  // true when anything was installed.
  virtual bool SysUpdateUpdateProcess(SysUpdate& updater);
  // SysUpdate::TFindVehicle: finds the vehicle profile "/tmp/vehicleprofile.dat"
  // for UpdateProcess.
  virtual bool SysUpdateTFindVehicle(SysUpdate& updater);

  // --- Recorder and recording storage ------------------------------------
  // RecordManager::CheckRecTime: true when the span of `durationSec` from
  // `timeSec` (seconds since 1970) lies in the recording under way (it
  // cannot be cut yet). The recorder closes that file instead and answers
  // false; false too without a recorder.
  virtual bool RecordManagerCheckRecTime(long long timeSec, int durationSec);
  // RecordStorage::GetSnapshotFile: a picture of the recordings at `timeSec`
  // written to `path` (device path); false when none was made.
  virtual bool RecordStorageGetSnapshotFile(long long timeSec, const std::string& path);
  // RecordStorage::GetPlayBackFile: the recordings from `startSec` to
  // `endSec` cut into `path` (`mode` the recording kind, 0 continuous);
  // false when nothing was cut.
  virtual bool RecordStorageGetPlayBackFile(long long startSec, long long endSec, const std::string& path, int mode);

  // --- Replay camera -------------------------------------------------------
  // CameraFile::onSdcard: the replay camera may start on the inserted card.
  virtual void CameraFileOnSdcard();
  // Deletes the factory-test thread object (Manufacture) if it exists and
  // clears its instance pointer.
  virtual void ManufactureDelete();

  // --- Networking and remote interfaces ------------------------------------
  // DataManager::OnDeInit: the web command socket closed and removed.
  virtual void DataManagerDeInit();
  // NetworkManager::StopZUNARec.
  virtual void NetworkManagerStopZUNARec();
  // NetworkManager::ThreadStop.
  virtual void NetworkManagerStop();
  // DataManager::ElapsedTimeFromLastReq: 0 no calibration client, 1 one is
  // active, 2 it timed out.
  virtual uint32_t DataManagerElapsedTimeFromLastReq();
  // DataManager::SetCaptureResultOn: the face-capture result for the web
  // client waiting for it.
  virtual void DataManagerSetCaptureResultOn(unsigned result);
  // NetworkManager::GetEthConnect: whether the interface (1 Ethernet) has
  // its link up.
  virtual bool NetworkManagerGetEthConnect(int interface);
  // NetworkManager::NetUSB: the USB network link flag.
  virtual uint8_t NetworkManagerNetUSB();
  // NetworkManager::NetProcDown: the live media and ONVIF servers ended.
  virtual void NetworkManagerNetProcDown();
  // NetworkManager::RequestVistraOn: starts or stops the live media server.
  virtual void NetworkManagerRequestVistraOn(bool start, bool bridge);
  // The companion camera links (Singleton<ZUNALinkManager>): started
  // (Start(0, 0)) in link mode, its ThreadStop, its OnDestroy.
  virtual void ZUNALinkManagerStart();
  virtual void ZUNALinkManagerStop();
  virtual void ZUNALinkManagerDestroy();
  // NetworkManager::GetIP: the IPv4 address of `ifname` as text into `dst`
  // of `size` bytes; false when it has none.
  virtual bool NetworkManagerGetIP(char* dst, size_t size, const char* ifname);
  // The vehicle profile file operations of the web server: the staged
  // settings written as the encrypted profile file; the CAN profile the
  // front end placed in /tmp read into the staged CAN block (and the live
  // one). True on success.
  virtual bool VehicleProfileExport(const calib_conf& staged);
  virtual bool VehicleProfileImportCan(calib_conf& staged);
};

#endif  // MAIN_KORA_NEIGHBOURS_H_
