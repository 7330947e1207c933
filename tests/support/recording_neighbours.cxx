/*
 * Each overridden Neighbours call turns its name and arguments into one text line and hands it to
 * Record, which appends the line to mLines, mirrors it to a file when one is set and then runs any
 * action bound to that call name. Every mutable member except the two atomics sits behind mMutex.
 * Calls that answer record first and read their scripted result afterwards, so an action bound to
 * the call can change that same call's answer. Construction makes this object the bound
 * Neighbours, and destruction rebinds the earlier one. Nested doubles must therefore end in the
 * reverse order of their creation.
 */
#include "tests/support/recording_neighbours.h"

#include "main/kora/base/text_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "main/kora/fleet/zk_share_data.h"
#include "platform/path_root.h"

// Bind's return value is kept so the destructor can hand the binding back to whatever was bound
// before this double existed.
RecordingNeighbours::RecordingNeighbours() : mPrevious(Neighbours::Bind(this)) {}

RecordingNeighbours::~RecordingNeighbours() { Neighbours::Bind(mPrevious); }

// Returns a copy, so a test can walk the lines while other threads keep recording.
std::vector<std::string> RecordingNeighbours::Calls() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLines;
}

// mLines is never cleared, so mTaken stays a valid index. For example, after 5 calls the first
// Take returns all 5 and sets mTaken to 5; after 2 more calls the next Take returns only those 2.
// Calls still sees all 7.
std::vector<std::string> RecordingNeighbours::Take() {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<std::string> taken(mLines.begin() + static_cast<std::ptrdiff_t>(mTaken), mLines.end());
  mTaken = mLines.size();
  return taken;
}

// A prefix test. "FMSManager::Snapshot" also matches "FMSManager::SnapshotSD 0", so add a trailing
// space to count one name exactly. An empty prefix counts every line.
size_t RecordingNeighbours::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<size_t>(std::count_if(mLines.begin(), mLines.end(), [&](const std::string& line) {
    return line.compare(0, prefix.size(), prefix) == 0;
  }));
}

// Record checks for an empty path, so passing "" turns mirroring off again.
void RecordingNeighbours::MirrorTo(const std::string& path) {
  std::lock_guard<std::mutex> lock(mMutex);
  mMirror = path;
}

// Actions are keyed by call name alone, not by arguments, and a later OnCall for the same name
// replaces the earlier one. An empty function binds nothing, because Record only calls an action
// that holds a target.
void RecordingNeighbours::OnCall(const std::string& call, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(mMutex);
  mActions[call] = std::move(action);
}

void RecordingNeighbours::SetSendResult(int result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSendResult = result;
}

// Replaces the whole queue, dropping any results not yet used.
void RecordingNeighbours::SetStatusNotifyResults(std::deque<int> results) {
  std::lock_guard<std::mutex> lock(mMutex);
  mStatusResults = std::move(results);
}

// With no arguments the line is the bare call name; otherwise one space separates the name from
// the arguments.
void RecordingNeighbours::Record(const std::string& call, const std::string& arguments) {
  const std::string line = arguments.empty() ? call : call + " " + arguments;
  std::function<void()> action;
  {
    // The append and the mirror write happen under the same lock. This keeps the file's line order
    // equal to mLines even when several threads record at once.
    std::lock_guard<std::mutex> lock(mMutex);
    mLines.push_back(line);
    if (!mMirror.empty()) {
      // The file is opened and closed for each line, so nothing is buffered in this process.
      // O_APPEND keeps lines written by a forked child and by the parent from overwriting each
      // other.
      const int fd = open(mMirror.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) < 0) {
          // The parent sees the line missing.
        }
        close(fd);
      }
    }
    auto found = mActions.find(call);
    // The action is copied out while the lock is held, so a concurrent OnCall cannot change it
    // mid-run.
    if (found != mActions.end()) action = found->second;
  }
  // The action runs after the lock is released. It may therefore call back into this object, for
  // example a setter, Calls or another recorded call, without deadlocking on the non-recursive
  // mutex.
  if (action) action();
}

// The id is recorded as an integer. Only for RECORD_MSG_DSM_CLIP with a non-null p1 is p1 read as
// a C string and appended. The other pointers are ignored.
int RecordingNeighbours::RecordManagerSend(__record_msgid_type id, void* p1, void*, void*, void*) {
  std::string arguments = std::to_string(static_cast<int>(id));
  if (id == RECORD_MSG_DSM_CLIP && p1 != nullptr) arguments += " " + std::string(static_cast<const char*>(p1));
  Record("RecordManager::Send", arguments);
  // The result is read only after Record, so an action bound to "RecordManager::Send" can set the
  // answer of the very call that triggered it.
  std::lock_guard<std::mutex> lock(mMutex);
  return mSendResult;
}

void RecordingNeighbours::RecordManagerStop() { Record("RecordManager::ThreadStop"); }

void RecordingNeighbours::DRVRecordStart() { Record("DRVRecord::Start"); }
void RecordingNeighbours::DRVRecordRecStart() { Record("DRVRecord::RecStart"); }
void RecordingNeighbours::DRVRecordOnDestroy() { Record("DRVRecord::OnDestroy"); }
void RecordingNeighbours::DRVCollectorStart() { Record("DRVCollector::Start"); }
void RecordingNeighbours::DRVCollectorSetGsenEvent() { Record("DRVCollector::SetGsenEvent"); }
void RecordingNeighbours::DRVCollectorOnDestroy() { Record("DRVCollector::OnDestroy"); }

void RecordingNeighbours::SetInitSnpResult(bool result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mInitSnpResult = result;
}

void RecordingNeighbours::SetSnapshotResult(bool result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSnapshotResult = result;
}

void RecordingNeighbours::SetSnapshotSdResult(bool result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSnapshotSdResult = result;
}

bool RecordingNeighbours::SnapshotSDManagerInitSnp() {
  Record("SnapshotSDManager::initSnp");
  std::lock_guard<std::mutex> lock(mMutex);
  return mInitSnpResult;
}

void RecordingNeighbours::SnapshotSDManagerClearStorage() { Record("SnapshotSDManager::clearStorage"); }

void RecordingNeighbours::ZodiManagerSetDsmEvent(const char* code) {
  Record("ZodiManager::setDsmEvent", code != nullptr ? code : "");
}

void RecordingNeighbours::ZodiManagerSetVideoCompleted() { Record("ZodiManager::setVideoCompleted"); }

// The atomic lets the fleet threads read this value every cycle without taking mMutex.
void RecordingNeighbours::SetCheckStorage(uint8_t checked) { mCheckStorage.store(checked); }

uint8_t RecordingNeighbours::RecordManagerGetCheckStorage() { return mCheckStorage.load(); }

// A null out is recorded as an empty path and answers 0. The stat comes after Record so the bound
// action can create the file first. The size is taken under PathRoot::Resolve(out) and narrowed to
// int.
int RecordingNeighbours::RecordStorageGetDSMPlayBackFile(long begin, long end, char* out) {
  Record("RecordStorage::GetDSMPlayBackFile",
         std::to_string(begin) + " " + std::to_string(end) + " " + (out != nullptr ? out : ""));
  struct stat info;
  if (out == nullptr || stat(PathRoot::Resolve(out).c_str(), &info) != 0) return 0;
  return static_cast<int>(info.st_size);
}

void RecordingNeighbours::SubBufManagerInit() { Record("SubBufManager::Init"); }

void RecordingNeighbours::SubBufManagerDelete() { Record("SubBufManager::Delete"); }

void RecordingNeighbours::SubBufManagerSetOnvifStream(bool on) {
  Record("SubBufManager::SetOnvifStream", on ? "1" : "0");
}

void RecordingNeighbours::SubBufManagerSendOnvifFrame(void* /*data*/, int size, bool key) {
  Record("SubBufManager::SendOnvifFrame", std::to_string(size) + (key ? " 1" : " 0"));
}

void RecordingNeighbours::SubBufManagerSendOnvifaFrame(void* /*data*/, int size) {
  Record("SubBufManager::SendOnvifaFrame", std::to_string(size));
}

void RecordingNeighbours::TrevoOpen() { Record("trevo_open"); }

void RecordingNeighbours::TrevoAwrite(void* /*data*/, int size, const timeval& time) {
  Record("trevo_awrite", std::to_string(size) + " " + std::to_string(time.tv_sec));
}

// The osd pointer only decides the final word: "osd" when it is set, "none" when it is null.
void RecordingNeighbours::TrevoVwrite(void* /*data*/, int width, int height, const timeval& time, ZKRealTime* osd) {
  Record("trevo_vwrite", std::to_string(width) + "x" + std::to_string(height) + " " + std::to_string(time.tv_sec) +
                             (osd != nullptr ? " osd" : " none"));
}

void RecordingNeighbours::TrevoClose() { Record("trevo_close"); }

void RecordingNeighbours::SetSubtitleText(std::string text) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSubtitle = std::move(text);
}

// The out-parameter is overwritten with the scripted text, so an empty subtitle clears whatever
// the caller passed in.
void RecordingNeighbours::SubtitleCollectorBuild(std::string& text) {
  Record("SubtitleCollector::Build");
  std::lock_guard<std::mutex> lock(mMutex);
  text = mSubtitle;
}

void RecordingNeighbours::SetPacketTimestamp(PacketTimestampQueue queue, time_t seconds) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPacketTimes[queue] = seconds;
}

// The recorded name comes from PacketTimestampCallName(queue). A scripted time comes back with
// tv_usec 0.
timeval RecordingNeighbours::CodecManagerPacketTimestamp(PacketTimestampQueue queue) {
  Record(std::string("CodecManager::") + PacketTimestampCallName(queue));
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mPacketTimes.find(queue);
    if (found != mPacketTimes.end()) return timeval{found->second, 0};
  }
  // The lock is released before deferring to the base implementation, which answers for queues
  // that have no scripted time.
  return Neighbours::CodecManagerPacketTimestamp(queue);
}

bool RecordingNeighbours::FMSManagerSnapshot(SANPSHOT_TYPE kind, bool immediate) {
  Record("FMSManager::Snapshot", std::to_string(static_cast<int>(kind)) + (immediate ? " 1" : " 0"));
  std::lock_guard<std::mutex> lock(mMutex);
  return mSnapshotResult;
}

bool RecordingNeighbours::FMSManagerSnapshotSD(SANPSHOT_TYPE kind) {
  Record("FMSManager::SnapshotSD", std::to_string(static_cast<int>(kind)));
  std::lock_guard<std::mutex> lock(mMutex);
  return mSnapshotSdResult;
}

void RecordingNeighbours::VidoriManagerMakeSnapshot(int kind) {
  Record("VidoriManager::makeSnapshot", std::to_string(kind));
}

// Results are consumed front first. For example, with {0, 2} scripted, the calls answer 0, then 2,
// then 1 on every later call.
int RecordingNeighbours::VidoriManagerStatusNotify() {
  Record("VidoriManager::statusNotify");
  std::lock_guard<std::mutex> lock(mMutex);
  if (mStatusResults.empty()) return 1;
  const int result = mStatusResults.front();
  mStatusResults.pop_front();
  return result;
}

void RecordingNeighbours::TFMSFileManagerWitreEvtInfo(int kind, unsigned long long timeMs) {
  Record("TFMSFileManager::WitreEvtInfo", std::to_string(kind) + " " + std::to_string(timeMs));
}

void RecordingNeighbours::FleetBackEndDelete(int fmsFormat) { Record("FleetBackEnd::Delete", std::to_string(fmsFormat)); }

void RecordingNeighbours::FleetBackEndStart(int fmsFormat) { Record("FleetBackEnd::Start", std::to_string(fmsFormat)); }

// A null request is recorded as event 0, and the result is still returned.
int RecordingNeighbours::TrevoCreateFile(__ZkShareData* request) {
  Record("Trevo::CreateFile", std::to_string(request != nullptr ? request->event : 0));
  std::lock_guard<std::mutex> lock(mMutex);
  return mTrevoResult;
}

void RecordingNeighbours::SetTrevoResult(int result) {
  std::lock_guard<std::mutex> lock(mMutex);
  mTrevoResult = result;
}

void RecordingNeighbours::ZUNALinkManagerInputRawMessage(const uint8_t* /*data*/, size_t length) {
  Record("ZUNALinkManager::inputRawMessage", std::to_string(length));
}

// The bytes are stored before Record, so an action bound to this call already sees them in
// ZunaFleetBytes. Successive calls concatenate in call order.
void RecordingNeighbours::FMSManagerInputZUNA_FMSData(const uint8_t* data, size_t length) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mZunaFleetBytes.append(reinterpret_cast<const char*>(data), length);
  }
  Record("FMSManager::InputZUNA_FMSData", std::to_string(length));
}

std::string RecordingNeighbours::ZunaFleetBytes() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mZunaFleetBytes;
}

// The length is recorded and 1 is always answered. The data itself is not kept.
int RecordingNeighbours::DLCManagerOnReadSerial(const char* /*data*/, unsigned len) {
  Record("DLCManager::OnReadSerial", std::to_string(len));
  return 1;
}

int RecordingNeighbours::GeotabManagerOnReadSerial(const char* /*data*/, unsigned len) {
  Record("GeotabManager::OnReadSerial", std::to_string(len));
  return 1;
}

int RecordingNeighbours::ZodiManagerOnReadSerial(const char* /*data*/, unsigned len) {
  Record("ZodiManager::OnReadSerial", std::to_string(len));
  return 1;
}

void RecordingNeighbours::MpkgTxStart(bool enable) { Record("mpkgTxStart", enable ? "1" : "0"); }

void RecordingNeighbours::MpkgSuperCapOff(int milliseconds) {
  Record("mpkgSuperCapOff", std::to_string(milliseconds));
}

void RecordingNeighbours::MpkgMicomUpdate() { Record("mpkgMicomUpdate"); }

void RecordingNeighbours::MpkgImgUpdate(bool start) { Record("mpkgImgUpdate", start ? "1" : "0"); }
void RecordingNeighbours::MpkgSetSpeedFactor() { Record("mpkgSetSpeedFactor"); }
void RecordingNeighbours::MpkgSetRpmFactor() { Record("mpkgSetRpmFactor"); }

void RecordingNeighbours::SerialMicomStopWatchdog() { Record("SerialMicomTx::stop_watchdog"); }

void RecordingNeighbours::SerialMicomTxCancelTimer() { Record("SerialMicomTx::CancelTimer"); }

void RecordingNeighbours::DeviceManagerStop() { Record("DeviceManager::ThreadStop"); }

void RecordingNeighbours::ManufactureDelete() { Record("Manufacture::Delete"); }

void RecordingNeighbours::DataManagerDeInit() { Record("DataManager::OnDeInit"); }

void RecordingNeighbours::NetworkManagerStopZUNARec() { Record("NetworkManager::StopZUNARec"); }

void RecordingNeighbours::NetworkManagerStop() { Record("NetworkManager::ThreadStop"); }

void RecordingNeighbours::SetSdDetected(int detected) {
  std::lock_guard<std::mutex> lock(mMutex);
  mSdDetected = detected;
}

void RecordingNeighbours::SetNetUsb(uint8_t link) {
  std::lock_guard<std::mutex> lock(mMutex);
  mNetUsb = link;
}

void RecordingNeighbours::SetCalibrationClient(uint32_t state) {
  std::lock_guard<std::mutex> lock(mMutex);
  mCalibrationClient = state;
}

void RecordingNeighbours::SetUpdatePending(int pending) {
  std::lock_guard<std::mutex> lock(mMutex);
  mUpdatePending = pending;
}

// Not recorded; only the value from SetSdDetected is returned.
int RecordingNeighbours::DeviceSdcardGetSDdetected() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mSdDetected;
}

void RecordingNeighbours::DeviceWiFiManagerRequestOnWiFi() { Record("DeviceWiFiManager::RequestOnWiFi"); }

void RecordingNeighbours::DeviceWifiFactoryStart(int mode, std::function<void(int)> /*notify*/) { Record("DeviceWifi::FactoryStart", std::to_string(mode)); }

void RecordingNeighbours::DeviceWifiFactoryStop() { Record("DeviceWifi::FactoryStop"); }

// The SysUpdate argument is ignored. Any nonzero value from SetUpdatePending makes this answer
// true.
bool RecordingNeighbours::SysUpdateCheckUpdateFile(SysUpdate&, bool sd) {
  Record("SysUpdate::CheckUpdateFile", sd ? "1" : "0");
  std::lock_guard<std::mutex> lock(mMutex);
  return mUpdatePending != 0;
}

// Always answers true, whatever SetUpdatePending holds.
bool RecordingNeighbours::SysUpdateUpdateProcess(SysUpdate&) {
  Record("SysUpdate::UpdateProcess");
  return true;
}

bool RecordingNeighbours::SysUpdateTFindVehicle(SysUpdate&) {
  Record("SysUpdate::TFindVehicle");
  std::lock_guard<std::mutex> lock(mMutex);
  return mUpdatePending != 0;
}

void RecordingNeighbours::SetRecordingSpan(bool inRecording) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRecordingSpan = inRecording;
}

bool RecordingNeighbours::RecordManagerCheckRecTime(long long timeSec, int durationSec) {
  Record("RecordManager::CheckRecTime", std::to_string(timeSec) + " " + std::to_string(durationSec));
  std::lock_guard<std::mutex> lock(mMutex);
  return mRecordingSpan;
}

// Existence is checked after Record so the bound action can create the file. A path that resolves
// to nothing gives false.
bool RecordingNeighbours::RecordStorageGetSnapshotFile(long long timeSec, const std::string& path) {
  Record("RecordStorage::GetSnapshotFile", std::to_string(timeSec) + " " + path);
  return access(PathRoot::Resolve(path).c_str(), F_OK) == 0;
}

bool RecordingNeighbours::RecordStorageGetPlayBackFile(long long startSec, long long endSec, const std::string& path,
                                                       int mode) {
  Record("RecordStorage::GetPlayBackFile",
         std::to_string(startSec) + " " + std::to_string(endSec) + " " + path + " " + std::to_string(mode));
  return access(PathRoot::Resolve(path).c_str(), F_OK) == 0;
}

void RecordingNeighbours::CameraFileOnSdcard() { Record("CameraFile::onSdcard"); }

// Returns the value stored by SetCalibrationClient and records nothing.
uint32_t RecordingNeighbours::DataManagerElapsedTimeFromLastReq() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCalibrationClient;
}

void RecordingNeighbours::DataManagerSetCaptureResultOn(unsigned result) {
  Record("DataManager::SetCaptureResultOn", std::to_string(result));
}

uint8_t RecordingNeighbours::NetworkManagerNetUSB() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNetUsb;
}

void RecordingNeighbours::NetworkManagerNetProcDown() { Record("NetworkManager::NetProcDown"); }

// Both flags are recorded as 0 or 1, start first. For example, start with no bridge gives
// "NetworkManager::RequestVistraOn 1 0".
void RecordingNeighbours::NetworkManagerRequestVistraOn(bool start, bool bridge) {
  Record("NetworkManager::RequestVistraOn", std::string(start ? "1" : "0") + (bridge ? " 1" : " 0"));
}

void RecordingNeighbours::MpkgCanRefresh() { Record("mpkgCanRefresh"); }
void RecordingNeighbours::SerialMicomTxStop() { Record("g_micom_tx_stop"); }
void RecordingNeighbours::SerialMicomRxStop() { Record("g_micom_rx_stop"); }
void RecordingNeighbours::SerialMicomTxStart() { Record("g_micom_tx_start"); }
void RecordingNeighbours::SerialMicomRxStart() { Record("g_micom_rx_start"); }

void RecordingNeighbours::ZUNALinkManagerStart() { Record("ZUNALinkManager::Start"); }
void RecordingNeighbours::ZUNALinkManagerStop() { Record("ZUNALinkManager::ThreadStop"); }
void RecordingNeighbours::ZUNALinkManagerDestroy() { Record("ZUNALinkManager::OnDestroy"); }
void RecordingNeighbours::SetInterfaceAddress(const std::string& ifname, const std::string& address) {
  std::lock_guard<std::mutex> lock(mMutex);
  mAddresses[ifname] = address;
}

void RecordingNeighbours::SetProfileResult(bool ok) {
  std::lock_guard<std::mutex> lock(mMutex);
  mProfileResult = ok;
}

// A null ifname is looked up as "". An unknown name or a zero size answers false before dst is
// touched. Nothing is recorded.
bool RecordingNeighbours::NetworkManagerGetIP(char* dst, size_t size, const char* ifname) {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto found = mAddresses.find(ifname != nullptr ? ifname : "");
  if (found == mAddresses.end() || size == 0) return false;
  CopyText(dst, size, found->second.c_str());
  return true;
}

bool RecordingNeighbours::VehicleProfileExport(const calib_conf& /*staged*/) {
  Record("VehicleProfile::Export");
  std::lock_guard<std::mutex> lock(mMutex);
  return mProfileResult;
}

bool RecordingNeighbours::VehicleProfileImportCan(calib_conf& /*staged*/) {
  Record("VehicleProfile::ImportCan");
  std::lock_guard<std::mutex> lock(mMutex);
  return mProfileResult;
}

// The interface number is recorded. The answer is read from the atomic without mMutex, after any
// bound action has run.
bool RecordingNeighbours::NetworkManagerGetEthConnect(int interface) {
  Record("NetworkManager::GetEthConnect", std::to_string(interface));
  return mEthConnect.load();
}
