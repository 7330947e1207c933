#include "main/kora/neighbours.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fompkg/device_can.h"
#include "fompkg/mpkg.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/camera/camera_factory.h"
#include "main/kora/camera/camera_file.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/data_manager.h"
#include "platform/platform_clock.h"
#include "main/kora/device/device_manager.h"
#include "main/kora/device/device_sdcard.h"
#include "main/kora/device/device_wifi_manager.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/dsm_td1.h"
#include "main/kora/factory/manufacture.h"
#include "main/kora/fleet/dlc_manager.h"
#include "main/kora/fleet/fms_manager.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/geotab_manager.h"
#include "main/kora/fleet/snapshot_sd_manager.h"
#include "main/kora/fleet/tfms_file_manager.h"
#include "main/kora/fleet/tfms_manager.h"
#include "main/kora/fleet/vidori_fms_manager.h"
#include "main/kora/fleet/vidori_manager.h"
#include "main/kora/fleet/vidori_send_manager.h"
#include "main/kora/fleet/zodi_manager.h"
#include "main/kora/fleet/zodi_packet_manager.h"
#include "main/kora/net/device_wifi.h"
#include "main/kora/net/network_manager.h"
#include "main/kora/net/vehicle_profile_file.h"
#include "main/kora/net/zuna_link_manager.h"
#include "main/kora/record/codec_manager.h"
#include "main/kora/record/drv_collector.h"
#include "main/kora/record/drv_record.h"
#include "main/kora/record/record_storage.h"
#include "main/kora/record/record_manager.h"
#include "main/kora/record/sub_buf_manager.h"
#include "main/kora/record/subtitle_collector.h"
#include "main/kora/record/trevo.h"

namespace {
std::atomic<Neighbours*> gBound{nullptr};

// The factory test's Wi-Fi dongle, between its start and its stop.
std::mutex gFactoryWifiMutex;
std::unique_ptr<DeviceWifi> gFactoryWifi;

Neighbours& Device() {
  // Never destroyed: threads may still call through it while the process
  // ends.
  static Neighbours* const device = new Neighbours();
  return *device;
}
}  // namespace

Neighbours& Neighbours::Get() {
  Neighbours* bound = gBound.load(std::memory_order_acquire);
  return bound != nullptr ? *bound : Device();
}

Neighbours* Neighbours::Bind(Neighbours* neighbours) { return gBound.exchange(neighbours, std::memory_order_acq_rel); }

int Neighbours::RecordManagerSend(__record_msgid_type id, void* p1, void* p2, void* p3, void* p4) {
  return RecordManager::Instance()->Send(id, p1, p2, p3, p4);
}

// Returns once the recorder's threads have ended and its files are closed.
void Neighbours::RecordManagerStop() {
  if (RecordManager* recorder = RecordManager::Peek()) recorder->ThreadStop();
}

void Neighbours::DRVRecordStart() { DRVRecord::Instance()->Start(0, 0); }
void Neighbours::DRVRecordRecStart() { DRVRecord::Instance()->RecStart(); }
// Stopping reaches only what was started.
void Neighbours::DRVRecordOnDestroy() {
  if (DRVRecord* writer = DRVRecord::Peek()) writer->OnDestroy();
}
void Neighbours::DRVCollectorStart() { DRVCollector::Instance()->Start(0, 0); }
void Neighbours::DRVCollectorSetGsenEvent() {
  if (DRVCollector* collector = DRVCollector::Peek()) collector->SetGsenEvent();
}
void Neighbours::DRVCollectorOnDestroy() {
  if (DRVCollector* collector = DRVCollector::Peek()) collector->OnDestroy();
}
// The card's snapshot store: checked, and laid anew when it does not
// describe this card and format.
bool Neighbours::SnapshotSDManagerInitSnp() { return SnapshotSDManager::Instance()->initSnp(); }
void Neighbours::SnapshotSDManagerClearStorage() { SnapshotSDManager::Instance()->clearStorage(); }

// The ZodiTech back-end hears of the recorder's driver-monitoring clips
// while it exists.
void Neighbours::ZodiManagerSetDsmEvent(const char* code) {
  if (ZodiManager* zodi = ZodiManager::Peek()) zodi->setDsmEvent(code);
}
void Neighbours::ZodiManagerSetVideoCompleted() {
  if (ZodiManager* zodi = ZodiManager::Peek()) zodi->setVideoCompleted();
}

uint8_t Neighbours::RecordManagerGetCheckStorage() {
  RecordManager* recorder = RecordManager::Peek();
  return recorder != nullptr ? recorder->GetCheckStorage() : 0;
}

int Neighbours::RecordStorageGetDSMPlayBackFile(long begin, long end, char* out) {
  return RecordStorage::Instance()->GetDSMPlayBackFile(begin, end, out);
}

void Neighbours::SubBufManagerInit() {
  SubBufManager* subStream = SubBufManager::Instance();
  subStream->SubCodecInit();
  subStream->Start(0, 0);
}

void Neighbours::SubBufManagerDelete() { SubBufManager::Destroy(); }

void Neighbours::SubBufManagerSetOnvifStream(bool on) { SubBufManager::Instance()->SetOnvifStream(on); }

void Neighbours::SubBufManagerSendOnvifFrame(void* data, int size, bool key) {
  if (SubBufManager* subStream = SubBufManager::Peek()) subStream->SendOnvifFrame(data, size, key);
}

void Neighbours::SubBufManagerSendOnvifaFrame(void* data, int size) {
  if (SubBufManager* subStream = SubBufManager::Peek()) subStream->SendOnvifaFrame(data, size);
}

// The media library's glue (record/trevo.h): the clip muxer takes the
// microphone's and the sub-stream's frames.
void Neighbours::TrevoOpen() { trevo_open(); }
void Neighbours::TrevoAwrite(void* data, int size, const timeval& time) {
  if (size > 0) trevo_awrite(static_cast<uint8_t*>(data), static_cast<unsigned>(size), &time);
}
void Neighbours::TrevoVwrite(void* data, int width, int height, const timeval& time, ZKRealTime* osd) {
  trevo_vwrite(static_cast<uint8_t*>(data), 0, width, height, &time, osd);
}
void Neighbours::TrevoClose() { trevo_close(); }

void Neighbours::SubtitleCollectorBuild(std::string& text) { SubtitleCollector::Build(text); }

timeval Neighbours::CodecManagerPacketTimestamp(PacketTimestampQueue queue) {
  CodecManager* codec = CodecManager::Peek();
  // No encode stage: every queue is empty, which gives the current time.
  if (codec == nullptr) return PlatformClock::WallNow();
  timeval time{};
  switch (queue) {
    case PacketTimestampQueue::kNor: codec->GetNorPacketTimestamp(time); break;
    case PacketTimestampQueue::kNorRear: codec->GetNorRearPacketTimestamp(time); break;
    case PacketTimestampQueue::kPre: codec->GetPrePacketTimestamp(time); break;
    case PacketTimestampQueue::kPreEvt: codec->GetPreEvtPacketTimestamp(time); break;
    case PacketTimestampQueue::kPreEvtRear: codec->GetPreEvtRearPacketTimestamp(time); break;
  }
  return time;
}

bool Neighbours::FMSManagerSnapshot(SANPSHOT_TYPE kind, bool immediate) {
  return FMSManager::Instance()->Snapshot(kind, immediate);
}

bool Neighbours::FMSManagerSnapshotSD(SANPSHOT_TYPE kind) { return FMSManager::Instance()->SnapshotSD(kind); }

// Only a started VodIvo back-end ("FMSFormat" 7) takes snapshots and sends.
void Neighbours::VidoriManagerMakeSnapshot(int kind) {
  if (VidoriManager* vidori = VidoriManager::Peek()) vidori->makeSnapshot(kind);
}

int Neighbours::VidoriManagerStatusNotify() {
  VidoriManager* vidori = VidoriManager::Peek();
  return vidori != nullptr ? vidori->statusNotify() : 0;
}

// The event index is the Teltonika back-end's: only format 6 keeps it.
void Neighbours::TFMSFileManagerWitreEvtInfo(int kind, unsigned long long timeMs) {
  if (ConfigManager::Instance()->GetCalibConf()->Miscellaneous.FMSFormat != 6) return;
  TFMSFileManager::WitreEvtInfo(kind, timeMs);
}

namespace {
constexpr int kDlcFormat = 2;
constexpr int kGeotabFormat = 3;
constexpr int kZodiFormat = 4;
constexpr int kTeltonikaFormat = 6;
constexpr int kVidoriFormat = 7;
}  // namespace

namespace {
// A back-end's thread held in a power-off request is left to the process's
// end (the object stays).
template <typename Manager>
void StopAndDelete() {
  Manager* manager = Manager::Peek();
  if (manager == nullptr) return;
  manager->Stop();
  if (manager->IsParked()) {
    Manager::Release();
  } else {
    Manager::Destroy();
  }
}
}  // namespace

// FMSManager also serves the snapshots of the other back-ends: it goes
// whatever the format. A thread held in a power-off request is left to the
// process's end (the object stays).
void Neighbours::FleetBackEndDelete(int /*fmsFormat*/) {
  // The Teltonika back-end stops its dispatcher, transmitter and receiver.
  TFMSManager::DeleteBackEnd();
  StopAndDelete<DLCManager>();
  StopAndDelete<GeotabManager>();
  StopAndDelete<VidoriManager>();
  VidoriSendManager::Destroy();
  VidoriFMSManager::Destroy();
  // The ZodiTech back-end stops its queue's thread and its link with it.
  if (ZodiManager* zodi = ZodiManager::Peek()) {
    zodi->Stop();
    if (zodi->IsParked()) {
      ZodiManager::Release();
    } else {
      ZodiManager::Destroy();
      ZodiPacketManager::Destroy();
    }
  }
  FMSManager* fms = FMSManager::Peek();
  if (fms == nullptr) return;
  fms->Stop();
  if (fms->IsParked()) {
    FMSManager::Release();
  } else {
    FMSManager::Destroy();
  }
}

void Neighbours::FleetBackEndStart(int fmsFormat) {
  if (fmsFormat == kZodiFormat) {
    ZodiManager::Instance()->Start(0, 0);
    return;
  }
  if (fmsFormat == kTeltonikaFormat) {
    TFMSManager* teltonika = TFMSManager::Instance();
    teltonika->OnCreate();
    teltonika->Start(0, 0);
    return;
  }
  if (fmsFormat == kDlcFormat) {
    DLCManager::Instance()->Start(0, 0);
    return;
  }
  if (fmsFormat == kGeotabFormat) {
    GeotabManager::Instance()->Start(0, 0);
    return;
  }
  if (fmsFormat == kVidoriFormat) {
    VidoriManager::Instance()->Start(0, 0);
    return;
  }
  // Every other format is the FMS back-end's.
  FMSManager::Instance()->Start(0, 0);
}

// The media library takes the request; 0 without a clip muxer.
int Neighbours::TrevoCreateFile(__ZkShareData* request) { return trevo_create_file(request); }

// The tunnel's bytes reach the other end only while it runs: without the
// companion camera's link (or the FMS back-end) they are dropped.
void Neighbours::ZUNALinkManagerInputRawMessage(const uint8_t* data, size_t length) {
  if (ZUNALinkManager* links = ZUNALinkManager::Peek()) links->inputRawMessage(data, static_cast<long>(length));
}

void Neighbours::FMSManagerInputZUNA_FMSData(const uint8_t* data, size_t length) {
  if (FMSManager* fleet = FMSManager::Peek()) fleet->InputZUNA_FMSData(data, length);
}

// Without a running back-end of that format the bytes are dropped one at a
// time.
int Neighbours::DLCManagerOnReadSerial(const char* data, unsigned len) {
  if (DLCManager* dlc = DLCManager::Peek()) return dlc->OnReadSerial(data, len);
  return 1;
}
int Neighbours::GeotabManagerOnReadSerial(const char* data, unsigned len) {
  if (GeotabManager* geotab = GeotabManager::Peek()) return geotab->OnReadSerial(data, len);
  return 1;
}
// Without a running ZodiTech back-end the bytes are dropped one at a time.
int Neighbours::ZodiManagerOnReadSerial(const char* data, unsigned len) {
  if (ZodiManager* zodi = ZodiManager::Peek()) return zodi->OnReadSerial(data, len);
  return 1;
}

// The CAN link's status frames: only a link that exists has any to stop
// (on the serial path none is ever made).
void Neighbours::MpkgTxStart(bool enable) {
  if (android::Singleton<fompkg::DeviceCan>::hasInstance()) mpkgTxStart(enable);
}
void Neighbours::MpkgSuperCapOff(int milliseconds) { mpkgSuperCapOff(milliseconds); }

// The micro-controller link's firmware transfer (its outcome arrives as the
// board's update status) and its stop and start around an image write.
void Neighbours::MpkgMicomUpdate() { mpkgMicomUpdate(); }

void Neighbours::MpkgImgUpdate(bool start) { mpkgImgUpdate(start); }

// Only a CAN link that exists re-reads its settings (on the serial path none
// is ever made).
void Neighbours::MpkgCanRefresh() {
  if (android::Singleton<fompkg::DeviceCan>::hasInstance()) mpkgCanRefresh();
}

void Neighbours::SerialMicomTxStop() { g_micom_tx_stop(); }
void Neighbours::SerialMicomRxStop() { g_micom_rx_stop(); }
void Neighbours::SerialMicomTxStart() { g_micom_tx_start(); }
void Neighbours::SerialMicomRxStart() { g_micom_rx_start(); }

// A factor changed by the web page: the CAN link re-reads it (only a link
// that exists has a factor to refresh; the serial path makes none).
void Neighbours::MpkgSetSpeedFactor() {
  if (android::Singleton<fompkg::DeviceCan>::hasInstance()) mpkgSetSpeedFactor();
}

void Neighbours::MpkgSetRpmFactor() {
  if (android::Singleton<fompkg::DeviceCan>::hasInstance()) mpkgSetRpmFactor();
}

// Its destructor stops the factory thread (after the case it runs).
void Neighbours::ManufactureDelete() { Manufacture::Delete(); }

void Neighbours::SerialMicomStopWatchdog() { g_micom_tx_stop_watchdog(); }
void Neighbours::SerialMicomTxCancelTimer() { g_micom_tx_cancel_timer(); }

void Neighbours::DeviceManagerStop() {
  if (DeviceManager* manager = DeviceManager::Peek()) manager->ThreadStop();
}

int Neighbours::DeviceSdcardGetSDdetected() { return DeviceSdcard().GetSDdetected() ? 1 : 0; }

// The Wi-Fi module manager: one for the process, in the bridged
// access-point role; its thread checks the module every 500 ms.
void Neighbours::DeviceWiFiManagerRequestOnWiFi() {
  if (DeviceWiFiManager* wifi = DeviceWiFiManager::Peek()) wifi->RequestOnWiFi();
}

void Neighbours::DeviceWiFiManagerStart() {
  auto created = std::make_unique<DeviceWiFiManager>(DeviceWiFiManager::kRoleBridgeAp);
  if (DeviceWiFiManager::Adopt(created.get())) created.release();
  DeviceWiFiManager::Instance()->Start(0, 0);
}

void Neighbours::DeviceWiFiManagerStop() {
  if (DeviceWiFiManager* wifi = DeviceWiFiManager::Peek()) wifi->ThreadStop();
}

// Its destructor joins the thread, stops the role and takes the bridge
// down.
void Neighbours::DeviceWiFiManagerDelete() { DeviceWiFiManager::Destroy(); }

// The factory test's own Wi-Fi dongle (the module manager does not run in
// factory mode): made on the first start, started again on each request
// until wlan0 is up, stopped and deleted when the factory thread goes.
void Neighbours::DeviceWifiFactoryStart(int mode, std::function<void(int)> notify) {
  std::lock_guard<std::mutex> lock(gFactoryWifiMutex);
  if (!gFactoryWifi) gFactoryWifi = std::make_unique<DeviceWifi>();
  gFactoryWifi->SetNotifyCallback(std::move(notify));
  gFactoryWifi->CheckDongleType();
  gFactoryWifi->Start(mode);
}

void Neighbours::DeviceWifiFactoryStop() {
  std::unique_ptr<DeviceWifi> wifi;
  {
    std::lock_guard<std::mutex> lock(gFactoryWifiMutex);
    wifi = std::move(gFactoryWifi);
  }
  if (!wifi) return;
  wifi->Stop();
  wifi->OnDestroy();
}

bool Neighbours::SysUpdateCheckUpdateFile(SysUpdate& updater, bool sd) { return updater.CheckUpdateFile(sd); }

bool Neighbours::SysUpdateUpdateProcess(SysUpdate& updater) { return updater.UpdateProcess(); }

bool Neighbours::SysUpdateTFindVehicle(SysUpdate& updater) { return updater.TFindVehicle(); }

// Without a recorder no span is being recorded.
bool Neighbours::RecordManagerCheckRecTime(long long timeSec, int durationSec) {
  RecordManager* recorder = RecordManager::Peek();
  return recorder != nullptr && recorder->CheckRecTime(static_cast<long>(timeSec), durationSec) != 0;
}

namespace {
// The storage's extractions take the device path as a writable C text.
std::vector<char> PathText(const std::string& path) {
  std::vector<char> text(path.begin(), path.end());
  text.push_back('\0');
  return text;
}
}  // namespace

bool Neighbours::RecordStorageGetSnapshotFile(long long timeSec, const std::string& path) {
  std::vector<char> out = PathText(path);
  return RecordStorage::Instance()->GetSnapshotFile(static_cast<long>(timeSec), out.data()) > 0;
}

bool Neighbours::RecordStorageGetPlayBackFile(long long startSec, long long endSec, const std::string& path,
                                              int mode) {
  std::vector<char> out = PathText(path);
  return RecordStorage::Instance()->GetPlayBackFile(static_cast<long>(startSec), static_cast<long>(endSec),
                                                    out.data(), mode) > 0;
}

// Only a replay camera (service mode 8) starts on the inserted card.
void Neighbours::CameraFileOnSdcard() {
  CameraFactory* cameras = CameraFactory::Peek();
  CameraFile* replay = cameras != nullptr ? cameras->KeptFileCamera() : nullptr;
  if (replay != nullptr) replay->onSdcard();
}

// The web command server ends and its socket is removed.
void Neighbours::DataManagerDeInit() {
  if (DataManager* server = DataManager::Peek()) server->Close();
}

// Shut-down reaches the network manager only when start-up made it.
void Neighbours::NetworkManagerStopZUNARec() {
  if (NetworkManager* network = Singleton<NetworkManager>::Peek()) network->StopZUNARec();
}

void Neighbours::NetworkManagerStop() {
  if (NetworkManager* network = Singleton<NetworkManager>::Peek()) network->ThreadStop();
}

uint32_t Neighbours::DataManagerElapsedTimeFromLastReq() { return DataManager::Instance()->ElapsedTimeFromLastReq(); }

void Neighbours::DataManagerSetCaptureResultOn(unsigned result) {
  DataManager::Instance()->SetCaptureResultOn(result);
}

// The Ethernet link as the network manager runs it (1: with the DHCP
// lease under DHCP).
bool Neighbours::NetworkManagerGetEthConnect(int interface) {
  return Singleton<NetworkManager>::Instance()->GetEthConnect(interface != 0);
}

uint8_t Neighbours::NetworkManagerNetUSB() { return Singleton<NetworkManager>::Instance()->NetUSB() ? 1 : 0; }

void Neighbours::NetworkManagerNetProcDown() { Singleton<NetworkManager>::Instance()->NetProcDown(); }

void Neighbours::NetworkManagerRequestVistraOn(bool start, bool bridge) {
  Singleton<NetworkManager>::Instance()->RequestVistraOn(start, bridge);
}

void Neighbours::ZUNALinkManagerStart() { ZUNALinkManager::Instance()->Start(0, 0); }
void Neighbours::ZUNALinkManagerStop() {
  if (ZUNALinkManager* links = ZUNALinkManager::Peek()) links->ThreadStop();
}
void Neighbours::ZUNALinkManagerDestroy() { ZUNALinkManager::DestroyAll(); }

// An interface's address as text; none before start-up made the network
// manager.
bool Neighbours::NetworkManagerGetIP(char* dst, size_t size, const char* ifname) {
  NetworkManager* network = Singleton<NetworkManager>::Peek();
  if (network == nullptr) return false;
  char address[16] = {};
  if (size == 0 || !network->GetIP(address, ifname)) return false;
  CopyText(dst, size, address);
  return true;
}

// The profile files of the web page: the staged configuration exported
// beside the live one, a CAN profile imported into the staged copy and
// applied to the live settings.
bool Neighbours::VehicleProfileExport(const calib_conf& staged) {
  return generator_kora_conf_file(staged, *ConfigManager::Instance()->GetCalibConf()) == 1;
}

bool Neighbours::VehicleProfileImportCan(calib_conf& staged) {
  return decoding_can_data_file(&staged, ConfigManager::Instance()->GetCalibConf()) == 1;
}
