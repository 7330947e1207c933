/*
 * Runs a worker thread that talks to a fleet terminal over a serial link and, when enabled, TCP.
 * Each 100 ms cycle first runs queued work and drops stale clip requests. Then, after a fixed
 * number of settings frames per link, it sends a status or change frame and any pending snapshot
 * or finished video clip. Snapshots are JPEG files under /tmp, one per kind, written by Snapshot
 * and ReqSnapshot and consumed by the transfers. Clip requests use a pool of records that move
 * between a free list, one in-flight slot and a done list, all under mClipListLock. Handlers for
 * what the terminal sends rewrite the configuration and queue slow or rebooting work onto the
 * cycle thread.
 */
#include "main/kora/fleet/fms_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>

#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/base/byte_codec.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/sys_update.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/fleet/fms_common.h"
#include "main/kora/fleet/serial_link.h"
#include "main/kora/fleet/snapshot_sd_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/shutdown.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/tools.h"
#include "main/kora/version.h"
#include "platform/path_root.h"

namespace {

constexpr const char* kSourceName = "fms_manager.cxx";
// The picture a terminal's request takes; TakePendingSnapshot offers it before every kind's
// picture while mRequestedSnapshot is set.
constexpr const char* kRequestFile = "/tmp/event_image_req_snap.jpg";
constexpr const char* kProfileFile = "/tmp/vehicle_rcv";
// Snapshot mask shared by kinds 5 to 9 of the kind table and by the requested picture.
constexpr unsigned kCurrentFrame = 0x8000000;
// Event number and kind code used for the requested picture, in place of a kind table entry.
constexpr int kRequestEvent = 7;
constexpr uint8_t kRequestCode = 16;
// Values of mFormat that change the frames or transfers chosen below.
constexpr int kFormatSuntech = 5;
constexpr int kFormatNewConfig = 8;
constexpr int kFormatZodi = 4;
constexpr int kFormatDlc = 2;
// Block index and count travel as single bytes (cast to uint8_t), so a picture of more than 255
// blocks is dropped rather than wrapped.
constexpr size_t kMaxSnapshotBlocks = 255;
// Pause after each stored record that SendMultiSnapshot has delivered and deleted.
constexpr std::chrono::milliseconds kStoreRecordGap{100};

// May be null; each use in this file checks it first and falls back to zeros or skips the step.
SharedData* Board() { return SharedManager::Board(); }

// True whenever stat succeeds, whatever the type of the entry.
bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Refuses files larger than `limit` before reading anything, retries reads cut short by a signal
// and fails on an early end of file. The open does not follow a symbolic link at the last path
// component. `out` is resized to the file size before reading, so after a failed read it may hold
// partial data.
bool ReadWhole(const std::string& path, size_t limit, std::vector<uint8_t>* out) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat info {};
  if (!fd.valid() || fstat(fd.get(), &info) != 0 || static_cast<size_t>(info.st_size) > limit) return false;
  out->resize(static_cast<size_t>(info.st_size));
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = read(fd.get(), out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// gmtime_r counts months from 0 and years from 1900, so tm_mon 0 becomes month 1 and tm_year 100
// becomes year 2000.
FmsTime UtcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(Clock::System().WallNow());
  std::tm utc{};
  gmtime_r(&now, &utc);
  return {static_cast<uint16_t>(utc.tm_year + 1900), static_cast<uint8_t>(utc.tm_mon + 1),
          static_cast<uint8_t>(utc.tm_mday),         static_cast<uint8_t>(utc.tm_hour),
          static_cast<uint8_t>(utc.tm_min),          static_cast<uint8_t>(utc.tm_sec)};
}

// Stops at the first NUL or after `size` bytes, so a fixed field without a terminator is handled.
void Upper(char* text, size_t size) {
  for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
    text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  }
}

// The length the board reports is not used: the name ends at the first NUL or at the buffer's end,
// and is empty without a board.
std::string FaceMatchName() {
  unsigned char name[SharedData::kNameSize] = {};
  int length = 0;
  if (Board() != nullptr) Board()->GetCurrentFaceMatchName(name, length);
  return std::string(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), sizeof(name)));
}

// Without a board the zeroed result reads as present.
bool DriverAbsent() {
  TagFaceDetectResult face{};
  if (Board() != nullptr) Board()->GetFaceAbsence(face);
  return face.absence != 0;
}

}  // namespace

// The per-kind table: the snapshot files, the algorithm's frame, the label
// of the picture, the kind code of the frames and the clip bit.
struct FMSManager::KindInfo {
  // The /tmp picture of this kind; its existence marks a picture still waiting to be sent.
  const char* file;
  // The picture taken for the SD store; while it exists SnapshotSD takes no other of this kind.
  const char* sdFile;
  // Passed to DsmManager::GetEventSnapshot to pick the frame.
  unsigned mask;
  // Passed to saveJPEG with the picture.
  int event;
  // Kind byte of the snapshot frames.
  uint8_t code;
  // Event bit of clip heads and stored records; 0 makes Snapshot skip the clip.
  uint8_t clipBit;
  // Message printed when no frame is available; null selects the generic message with the file
  // name.
  const char* noFrame;
};

// Entries are in kind order, matching the order of mSnapshotEnables; callers index it only with
// kinds they have checked against SNAPSHOT_SEATBELT or from the fixed order in
// TakePendingSnapshot.
const FMSManager::KindInfo& FMSManager::Kind(int kind) {
  static const KindInfo kKinds[] = {
      {"/tmp/event_image_drowsiness.jpg", "/tmp/event_image_drowsiness_sd.jpg", 1, 1, 0, 1, nullptr},
      {"/tmp/event_image_distraction.jpg", "/tmp/event_image_distraction_sd.jpg", 16, 2, 1, 2, nullptr},
      {"/tmp/event_image_yawn.jpg", "/tmp/event_image_yawn_sd.jpg", 256, 3, 2, 4, nullptr},
      {"/tmp/event_image_phone.jpg", "/tmp/event_image_phone_sd.jpg", 4096, 4, 3, 8, nullptr},
      {"/tmp/event_image_smoking.jpg", "/tmp/event_image_smoking_sd.jpg", 8192, 5, 4, 16, nullptr},
      {"/tmp/event_image_notlisted.jpg", "/tmp/event_image_notlisted_sd.jpg", kCurrentFrame, 6, 17, 0, nullptr},
      {"/tmp/event_image_cam_block.jpg", "/tmp/event_image_cam_block_sd.jpg", kCurrentFrame, 8, 5, 32,
       "Err Snap Pointer (CAM Block)"},
      {"/tmp/event_image_absence.jpg", "/tmp/event_image_absence_sd.jpg", kCurrentFrame, 9, 6, 64,
       "Err Snap Pointer (Absence)"},
      {"/tmp/event_image_gsensor.jpg", "/tmp/event_image_gsensor_sd.jpg", kCurrentFrame, 10, 7, 128,
       "Err Snap Pointer (Gsensor)"},
      {"/tmp/event_image_seatbelt.jpg", "/tmp/event_image_seatbelt_sd.jpg", kCurrentFrame, 11, 18, 18,
       "Err Snap Pointer (SeatBelt)"},
  };
  return kKinds[kind];
}

// Both receivers share mHandlerLock and report to this object. The clip pool is filled with
// kClipRecords records owned by mClipRecords, while the lists hold raw pointers to them, so every
// record lives as long as the manager.
FMSManager::FMSManager(const Clock& clock)
    : mClock(clock),
      mAck(clock),
      mSerialReceiver(FmsLink::kSerial, *this, mHandlerLock, clock),
      mTcpReceiver(FmsLink::kTcp, *this, mHandlerLock, clock),
      mSerial(std::make_unique<SerialLink>(mSerialReceiver)),
      mTcp(mTcpReceiver) {
  LoadSettings();
  for (int i = 0; i < kClipRecords; ++i) {
    mClipRecords.push_back(std::make_unique<__ZkShareData>());
    mFreeClips.push_back(mClipRecords.back().get());
  }
  OnCreate();
}

// Stop ends the links and waits for the thread before OnDestroy runs.
FMSManager::~FMSManager() {
  Stop();
  OnDestroy();
}

int FMSManager::OnCreate() {
  // The base names the object after itself: it goes first.
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("FMSMTh");
  return 0;
}

// The ten snapshot enables are stored in kind order, so mSnapshotEnables[kind] lines up with
// Kind(kind).
void FMSManager::LoadSettings() {
  const calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  const CalibMiscellaneous& misc = conf.Miscellaneous;
  mFormat = misc.FMSFormat;
  mBaudrate = misc.FMSBaudrate;
  mTcpEnabled = conf.ETH.FMS;
  mClipMode = misc.Snapshot_option;
  mSnapshotEnables = {misc.Snapshot,         misc.Snapshot_distraction, misc.Snapshot_yawn,
                      misc.Snapshot_phone,   misc.Snapshot_smoking,     misc.Snapshot_notlisted,
                      misc.Snapshot_cam_block, misc.Snapshot_absence,   misc.Snapshot_gsensor,
                      misc.Snapshot_seatbelt};
}

// The notify happens under mRunMutex, so a WaitCycle that is between its predicate check and its
// sleep cannot miss the wake-up. The links stop and the relay queue empties before the call waits
// for the thread to exit. It always returns 1.
int FMSManager::Stop() {
  mStop.store(true);
  mAck.Stop();
  {
    std::lock_guard<std::mutex> lock(mRunMutex);
    mRunCond.notify_all();
  }
  mSerial->RecvStop();
  mTcp.Stop();
  ClearZUNABuf();
  StopUntilExit();
  return 1;
}

// Returns as soon as Stop sets mStop, otherwise after `wait`.
void FMSManager::WaitCycle(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mRunMutex);
  mRunCond.wait_for(lock, wait, [this] { return mStop.load(); });
}

// Work queued here runs on the thread of Run, between cycles.
void FMSManager::Queue(std::function<void()> work) {
  std::lock_guard<std::mutex> lock(mWorkLock);
  mWork.push_back(std::move(work));
}

// Each item runs outside mWorkLock, so it may queue more work; the loop drains the queue,
// including items added while it runs.
void FMSManager::RunQueuedWork() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> lock(mWorkLock);
      if (mWork.empty()) return;
      work = std::move(mWork.front());
      mWork.pop_front();
    }
    work();
  }
}

// A serial link that fails to open is only reported, and the loop still runs. The settings
// counters outlive single cycles. No frames go out while either receiver has a download active,
// but queued work and clip time-outs still run.
void FMSManager::Run() {
  mStatus.fill(0);
  mChange.fill(0);
  mTcp.Start(0, 0);
  if (!mSerial->Start()) DeviceDebug::Print(DeviceDebug::Yellow, "FMS serial link not open%s\n", "");
  int serialSettings = 0;
  int tcpSettings = 0;
  for (int cycle = 0; !mStop.load(); ++cycle) {
    WaitCycle(std::chrono::milliseconds(100));
    if (mStop.load()) break;
    RunQueuedWork();
    ReturnStaleClip();
    if (mSerialReceiver.DownloadActive() || mTcpReceiver.DownloadActive()) continue;
    Cycle(cycle, serialSettings, tcpSettings);
  }
}

// Each link first sends kSettingsFrames settings frames, one every other cycle, then switches to
// periodic frames for good.
void FMSManager::Cycle(int cycle, int& serialSettings, int& tcpSettings) {
  // Formats 0 and 8 send the 46-byte status frame every cycle; the others send the 5-byte change
  // frame only when its bits change.
  const bool statusFormat = mFormat == 0 || mFormat == kFormatNewConfig;
  // With the 100 ms wait of Run, even cycles come about every 200 ms.
  const bool everySecond = cycle % 2 == 0;
  // Format 5 sends 256-byte blocks. Both flags are cleared after a call whether or not a picture
  // was sent.
  auto sendPending = [this] {
    if (mFormat == kFormatSuntech) {
      SendSnapshotSuntech(256);
    } else {
      SendSnapshot();
    }
    mRequestedSnapshot.store(false);
    mSnapshotPending.store(false);
  };
  // Serial side.
  if (serialSettings < kSettingsFrames) {
    if (everySecond) {
      // In format 8 the serial counter advances on every attempt; the TCP counter advances only on
      // an accepted frame.
      if (mFormat == kFormatNewConfig) {
        newConfigTx(false);
        ++serialSettings;
      } else {
        const auto frame = GenSettingData();
        if (mSerial->SendMessage(frame.data(), static_cast<int>(frame.size())) > 0) ++serialSettings;
      }
    }
  } else {
    // The upload of the stored snapshots runs inside this cycle and blocks until every record is
    // sent or one fails.
    if (mSnapshotStoreRequest.load()) {
      SendMultiSnapshot();
      mSnapshotStoreRequest.store(false);
    }
    if (statusFormat) {
      mStatus = GenFmsData();
      mSerial->SendMessage(mStatus.data(), static_cast<int>(mStatus.size()));
      // One queued relay entry follows each status frame while the companion camera is connected.
      if (Board() != nullptr && Board()->GetZUNAConnect()) WriteOneRelayEntry();
    } else if (GenFmsDataThin(&mChange)) {
      mSerial->SendMessage(mChange.data(), static_cast<int>(mChange.size()));
    }
    // In clip mode 0, or after a request, pending snapshots go out over serial.
    if (mClipMode == 0 || mRequestedSnapshot.load()) sendPending();
  }
  // TCP side.
  if (!mTcpEnabled) return;
  if (tcpSettings < kSettingsFrames) {
    if (everySecond) {
      if (mFormat == kFormatNewConfig) {
        if (newConfigTx(true)) ++tcpSettings;
      } else {
        const auto frame = GenSettingData();
        if (mTcp.SendMessage(frame.data(), static_cast<int>(frame.size())) > 0) ++tcpSettings;
      }
    }
    // TCP sends nothing else until its settings frames are done.
    return;
  }
  if (statusFormat) {
    // With baud 0 TCP builds its own frame; otherwise it resends mStatus as the serial side last
    // built it.
    if (mBaudrate == 0) mStatus = GenFmsData();
    mTcp.SendMessage(mStatus.data(), static_cast<int>(mStatus.size()));
  } else {
    // Likewise the change flag is either recomputed or taken from the serial side's last
    // GenFmsDataThin.
    if (mBaudrate == 0) mChangeToSend = GenFmsDataThin(&mChange);
    if (mChangeToSend) mTcp.SendMessage(mChange.data(), static_cast<int>(mChange.size()));
  }
  // In clip mode without a requested picture, one finished clip goes over TCP; otherwise
  // sendPending runs, and it sends over serial.
  if (mClipMode != 0 && !mRequestedSnapshot.load()) {
    SendVideoClip();
  } else {
    sendPending();
  }
}

// --- Frames --------------------------------------------------------------

FmsEventInputs FMSManager::EventInputs() {
  // The enables come from the configuration even without a board; the rest stays zero then.
  // absenceBegan is true only while the driver is absent and mAbsenceReported is still false; only
  // GenFmsData updates that flag.
  FmsEventInputs in;
  SharedData* board = Board();
  const calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  const CalibDsm& dsm = conf.DSM;
  in.timeoutFeature = dsm.TimeoutFeature;
  in.enables = {dsm.Drowsiness.Enable != 0, dsm.Distraction.Enable != 0, dsm.Yawning.Enable != 0,
                dsm.Phone.Enable != 0,      dsm.Smoking.Enable != 0,     dsm.Seatbelt.Enable != 0};
  if (board == nullptr) return in;
  in.speed = static_cast<int>(board->GetSpeed());
  in.perEventSpeeds = board->GetSpeedType() != 0;
  in.commonSpeed = board->GetWarnCommonSpeed();
  in.speeds = {board->GetWarnDrowSpeed(),  board->GetWarnDistSpeed(),  board->GetWarnYawnSpeed(),
               board->GetWarnPhoneSpeed(), board->GetWarnSmokeSpeed(), board->GetWarnSeatbeltSpeed()};
  in.latched = {board->GetDrow(), board->GetDist(), board->GetYawn(), board->GetPhone()};
  in.pfid = board->GetPfid();
  TagPSRResult psr{};
  board->GetPsr(psr);
  // Only the first word of the phone, smoking and seat belt result is used.
  in.psr = psr.word[0];
  in.cameraCovered = board->GetCameraCovered();
  const bool absent = DriverAbsent();
  in.absenceBegan = absent && !mAbsenceReported;
  return in;
}

// EventInputs reads the latched flags and the absence state before this call clears or updates
// them, so the event bits describe the state since the previous frame.
std::array<uint8_t, FmsFrames::kStatusSize> FMSManager::GenFmsData() {
  const FmsEventInputs events = EventInputs();
  FmsStatusInputs in;
  SharedData* board = Board();
  in.eventBits = FmsFrames::StatusEventBits(events);
  mAbsenceReported = DriverAbsent();
  const int faces = FaceIDManager::Instance()->GetFaceIDSize();
  in.driver = FmsFrames::DriverField(mAbsenceReported, faces, FaceMatchName());
  in.utc = UtcNow();
  if (board != nullptr) {
    // The frame holds one byte: a speed of 300 is sent as 255.
    in.speed = static_cast<uint8_t>(std::min(board->GetSpeed(), 255u));
    // 0 when not recording, else VoiceRecording + 1; ParseBasic stores that setting as 0 or 1,
    // giving 1 or 2.
    in.recording = board->GetRecord() ? ConfigManager::Instance()->GetCalibConf()->DVR.VoiceRecording + 1 : 0;
    in.gpsValid = board->GpsValid.load();
    board->GetLaLongitude(in.latitude, in.longitude);
    in.errorCode = static_cast<uint32_t>(board->GetErrorCode());
    in.cameraCovered = board->GetCameraCovered();
    in.gsensor = board->GetGsensor();
    // With the time-out feature each latched warning is reported in one status frame and then
    // cleared.
    if (events.timeoutFeature) {
      if (board->GetDrow() || board->GetDist() || board->GetYawn() || board->GetPhone()) {
        DeviceDebug::Print(DeviceDebug::White, "DROW : %d DIS : %d YAW : %d PHO : %d \n%s\n", board->GetDrow(),
                           board->GetDist(), board->GetYawn(), board->GetPhone(), "");
      }
      board->SetDrow(false);
      board->SetDist(false);
      board->SetYawn(false);
      board->SetPhone(false);
    }
    // The G-sensor flag is reported once and cleared.
    if (in.gsensor) board->SetGsensor(false);
  }
  return FmsFrames::Status(in);
}

// The frame is always rebuilt, but it counts as changed only when the bits differ from the last
// call and are not zero. Bits 0x01, 0x01, 0x00, 0x01 give changed, unchanged, unchanged (zero),
// changed.
bool FMSManager::GenFmsDataThin(std::array<uint8_t, FmsFrames::kChangeSize>* frame) {
  const uint8_t bits = FmsFrames::ChangeEventBits(EventInputs());
  const bool changed = bits != mLastChangeBits && bits != 0;
  mLastChangeBits = bits;
  *frame = FmsFrames::Change(bits);
  mChangeToSend = changed;
  return changed;
}

FmsSettingsInputs FMSManager::SettingsInputs() {
  FmsSettingsInputs in;
  ConfigManager* config = ConfigManager::Instance();
  in.detectSpeed = static_cast<uint8_t>(config->GetDetectSpeed());
  // Warn speed kinds 1..5 land in slots 0..4.
  for (int kind = 1; kind <= 5; ++kind) {
    in.warnSpeeds[kind - 1] = static_cast<uint8_t>(config->GetWarnSpeed(static_cast<KORA_WORKING_SPEED_DETAIL>(kind)));
  }
  in.vss = config->IsVSS();
  in.utc = UtcNow();
  in.version = FmsFrames::VersionBytes(KORA_VERSION);
  if (Board() != nullptr) {
    int first = 0, second = 0;
    Board()->GetMicomVersion(first, second);
    // Without a board the micom version stays 0.0.
    in.micomVersion = {static_cast<uint8_t>(first), static_cast<uint8_t>(second)};
  }
  FaceIDManager* faces = FaceIDManager::Instance();
  // At most 20 names; positions count from 1, and each name is cut at 10 bytes or its first NUL.
  const int count = std::min(faces->GetFaceIDSize(), FmsFrames::kMaxFaceNames);
  for (int position = 1; position <= count; ++position) {
    _DataFaceID face{};
    faces->GetFaceID(position, face);
    in.faceNames.emplace_back(reinterpret_cast<const char*>(face.name), strnlen(reinterpret_cast<const char*>(face.name), 10));
  }
  return in;
}

std::array<uint8_t, FmsFrames::kSettingsSize> FMSManager::GenSettingData() {
  return FmsFrames::Settings(*ConfigManager::Instance()->GetCalibConf(), SettingsInputs());
}

// True only when the chosen link accepted the frame.
bool FMSManager::newConfigTx(bool tcp) {
  const auto frame = FmsFrames::Config(*ConfigManager::Instance()->GetCalibConf(), SettingsInputs());
  const int sent = tcp ? mTcp.SendMessage(frame.data(), static_cast<int>(frame.size()))
                       : mSerial->SendMessage(frame.data(), static_cast<int>(frame.size()));
  return sent > 0;
}

// --- Snapshots -------------------------------------------------------------

bool FMSManager::TakePicture(unsigned mask, const char* file, int event) {
  // False when no DSM manager exists or it has no frame for the mask; otherwise the frame is saved
  // as a JPEG at `file`. Every caller holds mClipMutex, which keeps picture files from being read
  // while they are written.
  DsmManager* dsm = DsmManager::Peek();
  void* frame = dsm != nullptr ? dsm->GetEventSnapshot(static_cast<eKoraSnapshot>(mask)) : nullptr;
  if (frame == nullptr) return false;
  SaveImageManager* saver = SaveImageManager::Instance();
  saver->SetImagePtr(static_cast<unsigned char*>(frame));
  saver->saveJPEG(file, event);
  return true;
}

bool FMSManager::Snapshot(SANPSHOT_TYPE kind, bool still) {
  // Out-of-range kinds clear the pending flag and count as handled. False is returned only when a
  // still picture was needed and no frame was available.
  std::lock_guard<std::mutex> clip(mClipMutex);
  if (kind < 0 || kind > SNAPSHOT_SEATBELT) {
    mSnapshotPending.store(false);
    return true;
  }
  const KindInfo& info = Kind(kind);
  // A still picture is taken unless the clip mode is 1 and `still` is false.
  if (mClipMode != 1 || still) {
    const std::string path = PathRoot::Resolve(info.file);
    // For kinds up to NOT_LISTED a waiting picture is kept rather than replaced; later kinds
    // overwrite theirs.
    if (kind <= SNAPSHOT_NOT_LISTED && Exists(path)) {
      mSnapshotPending.store(true);
      return true;
    }
    if (!TakePicture(info.mask, info.file, info.event)) {
      if (info.noFrame != nullptr) {
        DeviceDebug::Print(DeviceDebug::Red, "%s%s\n", info.noFrame, "");
      } else {
        DeviceDebug::Print(DeviceDebug::Red, "No buf Snapshot %s%s\n", info.file, "");
      }
      return false;
    }
    mSnapshotPending.store(true);
    return true;
  }
  // Clip path: a clip already being made, or none to be made, counts as
  // taken.
  if (mFormat == kFormatZodi || mClipBusy.load()) return true;
  // With no free record the request is dropped and still counts as taken.
  __ZkShareData* record = nullptr;
  {
    std::lock_guard<std::mutex> lists(mClipListLock);
    if (mFreeClips.empty()) return true;
    record = mFreeClips.front();
    mFreeClips.pop_front();
  }
  record->Clear();
  // A disabled kind, or one without a clip bit, returns the record to the front of the free list.
  if (!mSnapshotEnables[kind] || info.clipBit == 0) {
    std::lock_guard<std::mutex> lists(mClipListLock);
    mFreeClips.push_front(record);
    return true;
  }
  // Only the first sizeof(record->serial) bytes of the serial text are kept, then uppercased.
  char serial[24] = {};
  ConfigManager::Instance()->GetSerialFormatString(serial);
  std::memcpy(record->serial, serial, sizeof(record->serial));
  Upper(record->serial, sizeof(record->serial));
  SharedData* board = Board();
  if (board != nullptr) {
    record->speed = static_cast<uint8_t>(std::min(board->GetSpeed(), 255u));
    unsigned char name[SharedData::kNameSize] = {};
    int length = 0;
    board->GetCurrentFaceName(name, length);
    std::memcpy(record->driver, name, sizeof(record->driver));
    Upper(record->driver, sizeof(record->driver));
    // Without a GPS fix the position stays as Clear left it.
    if (board->GpsValid.load()) board->GetLaLongitude(record->latitude, record->longitude);
  }
  record->event = info.clipBit;
  const FmsTime now = UtcNow();
  record->year = now.year;
  record->month = now.month;
  record->day = now.day;
  record->hour = now.hour;
  record->minute = now.minute;
  record->second = now.second;
  record->done = [this](char* name, void* copy) { return Callback(name, copy); };
  {
    std::lock_guard<std::mutex> lists(mClipListLock);
    // The in-flight slot and its start time are set before the request, so a callback arriving
    // during TrevoCreateFile finds the record and ReturnStaleClip can time it out.
    mClipInFlight = record;
    mClipSince = mClock.SteadyNow();
  }
  // mClipBusy makes later Snapshot calls skip clips until Callback or the time-out clears it.
  mClipBusy.store(true);
  // A result of 0 is taken as refusal: the record goes back and clips are allowed again.
  if (Neighbours::Get().TrevoCreateFile(record) == 0) {
    std::lock_guard<std::mutex> lists(mClipListLock);
    mClipInFlight = nullptr;
    mFreeClips.push_back(record);
    mClipBusy.store(false);
  }
  return true;
}

// A callback with nothing in flight, for instance after ReturnStaleClip dropped the request, is
// ignored. A path that does not fit kPathSize with its NUL sends the record back to the free list.
// A fitting one is copied with its NUL and queued for SendVideoClip. Both outcomes clear the slot
// and mClipBusy.
bool FMSManager::Callback(char* name, void* /*record*/) {
  std::lock_guard<std::mutex> lists(mClipListLock);
  if (mClipInFlight == nullptr) {
    DeviceDebug::Print(DeviceDebug::Yellow, "clip callback without a request: ignored%s\n", "");
    return true;
  }
  if (name == nullptr || strnlen(name, __ZkShareData::kPathSize) >= __ZkShareData::kPathSize) {
    DeviceDebug::Print(DeviceDebug::Red, "clip path too long: refused%s\n", "");
    mFreeClips.push_back(mClipInFlight);
  } else {
    std::memcpy(mClipInFlight->path, name, strlen(name) + 1);
    DeviceDebug::Print(DeviceDebug::White, "%s:%s:%d: error: Callback name %s%s\n", kSourceName, __func__, __LINE__,
                       name, "");
    mDoneClips.push_back(mClipInFlight);
  }
  mClipInFlight = nullptr;
  mClipBusy.store(false);
  return true;
}

// After kClipTimeout the record returns to the free list, and a late callback then falls into the
// ignored case of Callback.
void FMSManager::ReturnStaleClip() {
  std::lock_guard<std::mutex> lists(mClipListLock);
  if (mClipInFlight == nullptr || mClock.SteadyNow() - mClipSince < kClipTimeout) return;
  DeviceDebug::Print(DeviceDebug::Red, "clip not written within %lld s: request dropped%s\n",
                     static_cast<long long>(kClipTimeout.count()), "");
  mFreeClips.push_back(mClipInFlight);
  mClipInFlight = nullptr;
  mClipBusy.store(false);
}

// Count of records available for new clip requests.
size_t FMSManager::FreeClipRecords() const {
  std::lock_guard<std::mutex> lists(mClipListLock);
  return mFreeClips.size();
}

// Count of clips written and waiting for SendVideoClip.
size_t FMSManager::FinishedClips() const {
  std::lock_guard<std::mutex> lists(mClipListLock);
  return mDoneClips.size();
}

// The flag is set only when the picture was saved. It makes Cycle send pending snapshots even in
// clip mode, with this picture first.
void FMSManager::ReqSnapshot() {
  std::lock_guard<std::mutex> clip(mClipMutex);
  if (TakePicture(kCurrentFrame, kRequestFile, kRequestEvent)) mRequestedSnapshot.store(true);
}

bool FMSManager::SnapshotSD(SANPSHOT_TYPE kind) {
  // Every kind except NOT_LISTED may be stored, and only with an SD card present.
  if (kind < 0 || kind > SNAPSHOT_SEATBELT || kind == SNAPSHOT_NOT_LISTED) return false;
  if (!SnapshotSDManager::Instance()->getSDState()) return false;
  // The DLC back-end keeps no snapshots on the card: a picture taken for it
  // would only stay in /tmp (and keep every later one of its kind out).
  if (mFormat == kFormatDlc) return false;
  const KindInfo& info = Kind(kind);
  const std::string path = PathRoot::Resolve(info.sdFile);
  {
    std::lock_guard<std::mutex> clip(mClipMutex);
    // A picture still at the SD path means one of this kind is being stored, so none is taken.
    if (Exists(path)) return false;
    if (!TakePicture(info.mask, info.sdFile, info.event)) {
      DeviceDebug::Print(DeviceDebug::Red, "No buf Snapshot %s%s\n", info.sdFile, "");
      return false;
    }
  }
  // Storing runs after mClipMutex is released.
  return SaveImgSD(kind, path);
}

// While an upload of the store is requested, the picture is deleted instead of stored. Otherwise
// the JPEG becomes one record of at most kMaxBlocks blocks, and the temporary file is removed
// whether or not the write succeeds.
bool FMSManager::SaveImgSD(int kind, const std::string& path) {
  if (mSnapshotStoreRequest.load()) {
    unlink(path.c_str());
    return false;
  }
  std::vector<uint8_t> jpeg;
  if (!ReadWhole(path, kMaxJpeg, &jpeg)) {
    DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] image read fail%s\n", kSourceName, __LINE__, "");
    // Removing an unreadable picture lets SnapshotSD take the next one of its kind.
    if (Exists(path) && jpeg.size() <= kMaxJpeg) unlink(path.c_str());
    return false;
  }
  SnpBlockFields fields;
  fields.eventBit = Kind(kind).clipBit;
  const FmsTime now = UtcNow();
  fields.year = now.year;
  fields.month = now.month;
  fields.day = now.day;
  fields.hour = now.hour;
  fields.minute = now.minute;
  fields.second = now.second;
  SharedData* board = Board();
  if (board != nullptr && board->GpsValid.load()) {
    double latitude = 0, longitude = 0;
    board->GetLaLongitude(latitude, longitude);
    // Degrees times 10000, truncated: 37.56789 becomes 375678.
    fields.latitude = static_cast<int32_t>(latitude * 10000);
    fields.longitude = static_cast<int32_t>(longitude * 10000);
  }
  char serial[24] = {};
  ConfigManager::Instance()->GetSerialFormatString(serial);
  std::memcpy(fields.serial, serial, sizeof(fields.serial));
  Upper(fields.serial, sizeof(fields.serial));
  if (board != nullptr) fields.speed = static_cast<uint8_t>(std::min(board->GetSpeed(), 255u));
  fields.speedUnit = ConfigManager::Instance()->GetCalibConf()->Speed.Type;
  // Same driver field as the status frame: absence, match name or zeros.
  const auto driver = FmsFrames::DriverField(DriverAbsent(), FaceIDManager::Instance()->GetFaceIDSize(), FaceMatchName());
  std::memcpy(fields.driver, driver.data(), sizeof(fields.driver));
  SNP_FILE record = MakeSnpRecord(jpeg.data(), jpeg.size(), fields, SnapshotSDManager::kMaxBlocks);
  DeviceDebug::Print(DeviceDebug::White, "partial %zu\n%s\n", record.blocks.size(), "");
  const bool stored = SnapshotSDManager::Instance()->writeSnp(&record);
  unlink(path.c_str());
  return stored;
}

// --- Transfers -------------------------------------------------------------

bool FMSManager::TakePendingSnapshot(std::vector<uint8_t>* jpeg, uint8_t* code) {
  // Candidates are the requested picture (if flagged), then kinds 0, 1, 2, 3, 4, 7, 6, 8, 9, 5, so
  // absence precedes camera block and not-listed comes last. The first existing file wins and is
  // deleted once read. A read failure returns false without trying the other candidates. `code`
  // receives the kind byte.
  std::lock_guard<std::mutex> clip(mClipMutex);
  struct Candidate {
    const char* file;
    int enable;  // index into the snapshot enables, -1 none
    uint8_t code;
  };
  static const int kOrder[] = {0, 1, 2, 3, 4, 7, 6, 8, 9, 5};
  std::vector<Candidate> candidates;
  // The requested picture has no enable and is always sent.
  if (mRequestedSnapshot.load()) candidates.push_back({kRequestFile, -1, kRequestCode});
  for (int kind : kOrder) candidates.push_back({Kind(kind).file, kind, Kind(kind).code});
  for (const Candidate& c : candidates) {
    const std::string path = PathRoot::Resolve(c.file);
    if (!Exists(path)) continue;
    if (c.enable >= 0 && !mSnapshotEnables[c.enable]) {
      // Not to be sent: removed, so that it never holds back the others.
      unlink(path.c_str());
      continue;
    }
    DeviceDebug::Print(DeviceDebug::White, "Send SnapShot [%s]%s\n", c.file, "");
    const bool read = ReadWhole(path, kMaxJpeg, jpeg);
    unlink(path.c_str());  // a snapshot is offered once
    if (!read) {
      DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] image read fail%s\n", kSourceName, __LINE__, "");
      return false;
    }
    *code = c.code;
    return true;
  }
  return false;
}

// Takes the first existing file of `files`, sets `taken` to it and deletes it. An unreadable file
// is still deleted and reported as kUnreadable; kNone means none existed.
FMSManager::SnapshotTake FMSManager::TakeSnapshotFile(const char* const* files, size_t count,
                                                      std::vector<uint8_t>* jpeg, const char** taken) {
  std::lock_guard<std::mutex> clip(mClipMutex);
  for (size_t i = 0; i < count; ++i) {
    const std::string path = PathRoot::Resolve(files[i]);
    if (!Exists(path)) continue;
    *taken = files[i];
    const bool read = ReadWhole(path, kMaxJpeg, jpeg);
    unlink(path.c_str());  // a snapshot is offered once
    return read ? SnapshotTake::kTaken : SnapshotTake::kUnreadable;
  }
  return SnapshotTake::kNone;
}

// Hands mAck a step that writes one relay entry while the companion camera is connected; mAck
// decides when to run it during the wait.
bool FMSManager::WaitForAcknowledge(std::chrono::seconds wait) {
  const bool accepted = mAck.Wait(wait, [this] {
    if (Board() != nullptr && Board()->GetZUNAConnect()) WriteOneRelayEntry();
  });
  return accepted;
}

// Each frame is armed before it is sent, so the acknowledgement to that frame is the one awaited.
// Sending stops at the first refused send or missing acknowledgement. Both receivers are reset
// afterwards, complete or not.
bool FMSManager::SendBlocks(const std::vector<std::vector<uint8_t>>& frames, bool tcp, std::chrono::seconds wait,
                            const char* what) {
  bool complete = true;
  for (size_t i = 0; i < frames.size(); ++i) {
    mAck.Arm();
    const int sent = tcp ? mTcp.SendMessage(frames[i].data(), static_cast<int>(frames[i].size()))
                         : mSerial->SendMessage(frames[i].data(), static_cast<int>(frames[i].size()));
    DeviceDebug::Print(DeviceDebug::White, "%s : %02zu  xlen : %05zu / %05zu%s\n", what, i + 1, frames[i].size(),
                       frames.size(), "");
    if (sent <= 0 || !WaitForAcknowledge(wait)) {
      DeviceDebug::Print(DeviceDebug::Red, "%s acknowledge failed\n%s\n", what, "");
      complete = false;
      break;
    }
  }
  ResetReceivers();
  return complete;
}

void FMSManager::ResetReceivers() {
  mSerialReceiver.Reset();
  mTcpReceiver.Reset();
}

bool FMSManager::SendSnapshot() {
  std::vector<uint8_t> jpeg;
  uint8_t code = 0;
  if (!TakePendingSnapshot(&jpeg, &code)) return false;
  // Rounded-up division: 2.5 blocks' worth of data gives 3 blocks, the last one partial. An empty
  // file gives 0 and is dropped. The file is already deleted, so a dropped or failed picture is
  // not retried.
  const size_t blocks = (jpeg.size() + kSnapshotBlock - 1) / kSnapshotBlock;
  if (blocks == 0 || blocks > kMaxSnapshotBlocks) {
    DeviceDebug::Print(DeviceDebug::Red, "snapshot of %zu bytes does not fit %zu blocks: dropped%s\n", jpeg.size(),
                       kMaxSnapshotBlocks, "");
    return false;
  }
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < blocks; ++i) {
    const size_t offset = i * kSnapshotBlock;
    const size_t length = std::min<size_t>(kSnapshotBlock, jpeg.size() - offset);
    frames.push_back(FmsFrames::SnapshotBlock(code, jpeg.data() + offset, length, static_cast<uint8_t>(i + 1),
                                              static_cast<uint32_t>(jpeg.size()), static_cast<uint8_t>(blocks)));
  }
  return SendBlocks(frames, false, mFormat == kFormatSuntech ? kAckWaitSuntech : kAckWait, "snapshot");
}

// Clearing mRequestedSnapshot during the take keeps kRequestFile out of the candidates; the flag
// is restored afterwards. With block 256 a 1000-byte picture gives (1000 + 255) / 256 = 4 blocks
// of 256, 256, 256 and 232 bytes. Every block carries the same time stamp.
bool FMSManager::SendSnapshotSuntech(int block) {
  std::vector<uint8_t> jpeg;
  uint8_t code = 0;
  const bool requested = mRequestedSnapshot.exchange(false);
  const bool taken = TakePendingSnapshot(&jpeg, &code);
  mRequestedSnapshot.store(requested);
  if (!taken || block < 1) return false;
  const size_t blocks = (jpeg.size() + block - 1) / block;
  if (blocks == 0 || blocks > kMaxSnapshotBlocks) {
    DeviceDebug::Print(DeviceDebug::Red, "snapshot of %zu bytes does not fit %zu blocks: dropped%s\n", jpeg.size(),
                       kMaxSnapshotBlocks, "");
    return false;
  }
  const FmsTime now = UtcNow();
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < blocks; ++i) {
    const size_t offset = i * block;
    const size_t length = std::min<size_t>(block, jpeg.size() - offset);
    frames.push_back(FmsFrames::SuntechBlock(now, code, jpeg.data() + offset, length, static_cast<uint8_t>(i + 1),
                                             static_cast<uint32_t>(jpeg.size()), static_cast<uint8_t>(blocks)));
  }
  return SendBlocks(frames, false, kAckWaitSuntech, "snapshot");
}

// With no records, acknowledgement code 0 goes out on serial. Each record's blocks are stamped
// with the starting total and a sequence from 1, converted to big-endian and wrapped. A record is
// deleted only after all its blocks are acknowledged; a failure stops the upload and keeps it.
// mStop is checked before each record.
bool FMSManager::SendMultiSnapshot() {
  DeviceDebug::Print(DeviceDebug::White, "Multi Snapshot Send!!!\n%s\n", "");
  SnapshotSDManager* store = SnapshotSDManager::Instance();
  const int total = store->getSnpTotalCount();
  if (total == 0) {
    DeviceDebug::Print(DeviceDebug::Red, "SNP FILE is Not exist !!\n%s\n", "");
    SendAck(FmsAckTarget::kSerial, 0);
    return false;
  }
  for (int sequence = 1; !mStop.load(); ++sequence) {
    SNP_FILE record;
    if (!store->readSnp(&record)) break;
    DeviceDebug::Print(DeviceDebug::White, "SNP Count [%d]/[%d]\n%s\n", sequence, total, "");
    std::vector<std::vector<uint8_t>> frames;
    for (SnpBlock::Bytes& block : record.blocks) {
      SnpBlock::Stamp(block, static_cast<uint16_t>(total), static_cast<uint16_t>(sequence));
    }
    SNPFileconvertByteOder(&record);
    for (const SnpBlock::Bytes& block : record.blocks) frames.push_back(FmsFrames::GenFmsMultipleSNP(block.data()));
    if (!SendBlocks(frames, false, kAckWait, "stored snapshot")) return false;
    DeviceDebug::Print(DeviceDebug::White, "Del Snapshot%s\n", "");
    store->delSnp();
    mClock.SleepFor(kStoreRecordGap);
  }
  return true;
}

// Takes the oldest finished clip and always returns its record to the free list, sent or not; the
// clip file itself is left in place. Clips are read up to 64 MiB and sent over TCP.
bool FMSManager::SendVideoClip() {
  __ZkShareData* record = nullptr;
  {
    std::lock_guard<std::mutex> lists(mClipListLock);
    if (mDoneClips.empty()) return false;
    record = mDoneClips.front();
    mDoneClips.pop_front();
  }
  DeviceDebug::Print(DeviceDebug::White, "Transmit VideoClip [%s] Event %d %d:%d:%d:%d:%d:%d%s\n", record->path,
                     record->event, record->year, record->month, record->day, record->hour, record->minute,
                     record->second, "");
  std::vector<uint8_t> clip;
  bool sent = false;
  // The library names the clip by its device path.
  if (!ReadWhole(PathRoot::Resolve(record->path), 64u << 20, &clip) || clip.empty()) {
    DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] video open fail%s\n", kSourceName, __LINE__, "");
  } else {
    FmsClipHead head;
    head.eventBits = record->event;
    head.time = {static_cast<uint16_t>(record->year), static_cast<uint8_t>(record->month),
                 static_cast<uint8_t>(record->day),   static_cast<uint8_t>(record->hour),
                 static_cast<uint8_t>(record->minute), static_cast<uint8_t>(record->second)};
    // Degrees times 10000, truncated.
    head.latitude = static_cast<int32_t>(record->latitude * 10000);
    head.longitude = static_cast<int32_t>(record->longitude * 10000);
    std::memcpy(head.serial, record->serial, sizeof(head.serial));
    head.speed = record->speed;
    std::memcpy(head.driver, record->driver, sizeof(head.driver));
    const size_t blocks = (clip.size() + kClipBlock - 1) / kClipBlock;
    std::vector<std::vector<uint8_t>> frames;
    // A clip needing more than 255 blocks yields no frames, so it is not sent.
    for (size_t i = 0; i < blocks && blocks <= 255; ++i) {
      const size_t offset = i * kClipBlock;
      const size_t length = std::min<size_t>(kClipBlock, clip.size() - offset);
      frames.push_back(FmsFrames::ClipBlock(head, clip.data() + offset, length, static_cast<uint32_t>(clip.size()),
                                            static_cast<uint8_t>(i + 1), static_cast<uint8_t>(blocks)));
    }
    DeviceDebug::Print(DeviceDebug::White, "Total Packet Size : %zu\n%s\n", clip.size(), "");
    sent = !frames.empty() && SendBlocks(frames, true, mFormat == kFormatSuntech ? kAckWaitSuntech : kAckWait,
                                         "videoclip");
  }
  std::lock_guard<std::mutex> lists(mClipListLock);
  mFreeClips.push_back(record);
  return sent;
}

// --- Companion camera relay ------------------------------------------------

void FMSManager::InputZUNA_FMSData(const uint8_t* data, size_t length) {
  // Relaying runs only in format 0 with a nonzero baud setting. Data longer than 4096 bytes makes
  // Relay return nothing, and it is dropped.
  if (mBaudrate == 0 || mFormat != 0) return;
  std::vector<uint8_t> frame = FmsFrames::Relay('P', data, length);
  if (frame.empty()) return;
  std::lock_guard<std::mutex> lock(mRelayLock);
  mRelay.push_back(std::move(frame));
}

// Copies at most the size of out->frame and returns 1 when an entry was taken, 0 when the queue
// was empty.
int FMSManager::OutputZUNA_FMSData(eth_etx_data* out) {
  std::lock_guard<std::mutex> lock(mRelayLock);
  if (mRelay.empty()) return 0;
  const std::vector<uint8_t>& frame = mRelay.front();
  std::memcpy(out->frame, frame.data(), std::min(frame.size(), sizeof(out->frame)));
  mRelay.pop_front();
  return 1;
}

int FMSManager::GenFmsZUNAData(eth_etx_data* out) {
  // Zeroing first leaves the bytes after a short frame at zero.
  std::memset(out->frame, 0, sizeof(out->frame));
  return OutputZUNA_FMSData(out);
}

// Sends at most one queued entry over serial; with the queue empty nothing is sent.
void FMSManager::WriteOneRelayEntry() {
  eth_etx_data entry;
  if (GenFmsZUNAData(&entry) == 0) return;
  mSerial->SendMessage(entry.frame, static_cast<int>(entry.Length()));
}

void FMSManager::ClearZUNABuf() {
  std::lock_guard<std::mutex> lock(mRelayLock);
  mRelay.clear();
}

// --- For a developer at the console -----------------------------------------

void FMSManager::SettingDebug() {
  const auto frame = GenSettingData();
  mSerial->SendMessage(frame.data(), static_cast<int>(frame.size()));
}

void FMSManager::Debugging(int mode) {
  // Only mode 0 does anything.
  if (mode != 0) return;
  // Size and two's-complement byte sum of a file, as the terminal's
  // download would check it.
  auto describe = [](const char* file, const char* format) {
    std::vector<uint8_t> bytes;
    if (!ReadWhole(PathRoot::Resolve(file), 64u << 20, &bytes)) {
      DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] Open Error\n", kSourceName, __LINE__);
      return;
    }
    // An empty file gives the range 0..-1, for which CalcCSum returns 0.
    const uint8_t csum = FmsFrames::CalcCSum(bytes.data(), 0, static_cast<int>(bytes.size()) - 1);
    DeviceDebug::Print(DeviceDebug::White, format, static_cast<int>(bytes.size()), csum, "");
    // For the vehicle profile it also prints the size read back little-endian from its big-endian
    // bytes, so 0x1234 shows as 0x34120000.
    if (std::strcmp(file, "/kora7/bin/vehicleprofile_can.dat") == 0) {
      uint8_t big[4];
      bytecodec::PutBe32(big, static_cast<uint32_t>(bytes.size()));
      DeviceDebug::Print(DeviceDebug::White, "FileSizeLittle : 0x%x FileSizeBig : 0x%x\n%s\n",
                         static_cast<unsigned>(bytes.size()), bytecodec::GetLe32(big), "");
    }
  };
  describe("/kora7/bin/vehicleprofile_can.dat", "Vehicle FileSize : %d csum : 0x%x\n%s\n");
  describe("/kora7/bin/1.fwup.pkg.zip", "FW1 FileSize : %d csum : 0x%x\n%s\n");
  describe("/kora7/bin/2.fwup.pkg.zip", "FW2 FileSize : %d csum : 0x%x\n%s\n");
  describe("/kora7/bin/3.fwup.pkg.zip", "FW3 FileSize : %d csum : 0x%x\n%s\n");
  // Lists the names under /tmp/res that contain "pkg".
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(PathRoot::Resolve("/tmp/res").c_str()), closedir);
  if (dir == nullptr) {
    DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] Open Error\n", kSourceName, __LINE__);
    return;
  }
  while (const dirent* entry = readdir(dir.get())) {
    if (std::strstr(entry->d_name, "pkg") != nullptr) {
      DeviceDebug::Print(DeviceDebug::White, "dname %s\n%s\n", entry->d_name, "");
    }
  }
}

// --- What the terminal sends -----------------------------------------------

void FMSManager::OnAcknowledge(bool valid, uint8_t code) { mAck.Post(valid, code); }

// Cycle runs the upload once the serial settings frames are done.
void FMSManager::OnSnapshotStoreRequest() { mSnapshotStoreRequest.store(true); }

void FMSManager::OnBasicSettings(const uint8_t* frame) { ParseBasic(frame); }

void FMSManager::OnNewConfig(const uint8_t* frame) { newConfigRx(frame); }

// The acknowledgement always goes to serial, and to TCP as well for kBoth while TCP is connected.
void FMSManager::SendAck(FmsAckTarget target, uint8_t code) {
  const auto frame = FmsFrames::Ack(code);
  mSerial->SendMessage(frame.data(), static_cast<int>(frame.size()));
  if (target == FmsAckTarget::kBoth && mTcp.ReadConnected()) {
    mTcp.SendMessage(frame.data(), static_cast<int>(frame.size()));
  }
}

void FMSManager::SendTAck(FmsLink link, uint8_t result, uint16_t messageId) {
  const auto frame = FmsFrames::TAck(result, messageId);
  if (link == FmsLink::kTcp) {
    mTcp.SendMessage(frame.data(), static_cast<int>(frame.size()));
  } else {
    mSerial->SendMessage(frame.data(), static_cast<int>(frame.size()));
  }
}

// The link a command came on is not used. Commands 2 and 3 are queued because they end in a
// reboot; unknown commands are ignored.
void FMSManager::OnCommand(uint8_t command, FmsLink /*link*/) {
  switch (command) {
    case 1: {
      const auto frame = GenSettingData();
      mSerial->SendMessage(frame.data(), static_cast<int>(frame.size()));
      hex_print(frame.data(), static_cast<unsigned>(frame.size()));
      break;
    }
    case 2:
      DeviceDebug::Print(DeviceDebug::White, "SD Card Format%s\n", "");
      Queue([this] {
        ConfigManager::Instance()->GetCalibConf()->REQ_OPTION.r_format = true;
        ConfigManager::Instance()->WriteConfiguration(false);
        SendAck(FmsAckTarget::kSerial, 1);
        // 500 ms pass between the acknowledgement and the reboot request.
        mClock.SleepFor(std::chrono::milliseconds(500));
        RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
      });
      break;
    case 3:
      DeviceDebug::Print(DeviceDebug::White, "Device Reboot Command%s\n", "");
      Queue([] { RequestPowerOff(DSM_REASON_POWEROFF_REBOOT); });
      break;
    case 4:
      DeviceDebug::Print(DeviceDebug::White, "Request Config Tx Command%s\n", "");
      newConfigTx(false);
      // New-config frames go to serial, and also to TCP when it is enabled.
      if (mTcpEnabled) newConfigTx(true);
      break;
    case 5:
      DeviceDebug::Print(DeviceDebug::White, "Request Snapshot%s\n", "");
      ReqSnapshot();
      break;
    default: break;
  }
}

void FMSManager::OnFaceIds(const uint8_t* data, size_t length, const uint8_t* name, uint8_t mode) {
  // The 11-byte buffer keeps the 10 name bytes NUL-terminated.
  char text[11] = {};
  std::memcpy(text, name, 10);
  FaceIDManager::Instance()->ReadFaceIDFromStream(data, text, static_cast<int>(length), mode);
}

void FMSManager::OnVehicleProfile(const uint8_t* data, size_t length) {
  // The data is copied because the queued work runs after this call returns.
  std::vector<uint8_t> profile(data, data + length);
  Queue([this, profile] {
    const std::string path = PathRoot::Resolve(kProfileFile);
    // After removing any old entry, O_EXCL with O_NOFOLLOW creates a fresh file rather than
    // writing through an existing one or a link.
    unlink(path.c_str());
    bool written = false;
    {
      UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      // A short write counts as failure.
      written = fd.valid() && write(fd.get(), profile.data(), profile.size()) == static_cast<ssize_t>(profile.size());
    }
    // The import takes the device path; only the file operations here use the resolved one.
    std::string devicePath = kProfileFile;
    const bool imported = written && ConfigManager::Instance()->ReadConfigurationFromSD(&devicePath[0]);
    unlink(path.c_str());
    // Code 3 reports a failed write or import, code 1 success, which is followed by a reboot.
    if (!imported) {
      SendAck(FmsAckTarget::kBoth, 3);
      return;
    }
    SendAck(FmsAckTarget::kBoth, 1);
    DeviceDebug::Print(DeviceDebug::White, "fms vehicle file udpate reboot%s\n", "");
    RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
  });
}

void FMSManager::OnFirmwareComplete(const std::string& /*path*/) {
  // The completed path is not used; the update files are looked for in /tmp. Code 1 and a reboot
  // follow a valid and applied update, code 4 anything else.
  Queue([this] {
    SysUpdate updater("/tmp");
    Neighbours& neighbours = Neighbours::Get();
    if (neighbours.SysUpdateCheckUpdateFile(updater, false) && neighbours.SysUpdateUpdateProcess(updater)) {
      SendAck(FmsAckTarget::kBoth, 1);
      DeviceDebug::Print(DeviceDebug::White, "fms fw udpate reboot%s\n", "");
      RequestPowerOff(DSM_REASON_POWEROFF_REBOOT);
      return;
    }
    SendAck(FmsAckTarget::kBoth, 4);
    DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] FW Update Fail%s\n", kSourceName, __LINE__, "");
  });
}

// Months count from 1 here and from 0 in std::tm, so month 1 becomes tm_mon 0. The result is that
// of SetClockFromUtc.
bool FMSManager::SetClockFrom(int year, int month, int day, int hour, int minute, int second) {
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return SetClockFromUtc(utc);
}

void FMSManager::OnTrackerPosition(const FmsTrackerPosition& p) {
  SharedData* board = Board();
  if (board == nullptr) return;
  board->SetGpsTrackerMode(true);
  board->GpsValid.store(p.fix != 0);
  board->SetSpeed(p.speed);
  // Positions arrive in thousandths: 37566 becomes 37.566.
  board->SetLaLongitude(p.latitude / 1000.0, p.longitude / 1000.0);
  // Only packets with a fix set the clock, and only until one setting has succeeded.
  if (p.fix == 0 || mClockSet.load()) return;
  for (uint8_t digit : p.bcd) {
    // Each byte must hold two decimal digits: 0x23 reads as 23, while 0x2A stops the attempt.
    if ((digit >> 4) > 9 || (digit & 0xF) > 9) {
      DeviceDebug::Print(DeviceDebug::Red, "tracker time is no BCD: clock kept%s\n", "");
      return;
    }
  }
  // Once per run; a time the clock does not take is tried with the next
  // packet.
  if (SetClockFrom(2000 + BCDToDecimal(p.bcd[0]), BCDToDecimal(p.bcd[1]), BCDToDecimal(p.bcd[2]),
                   BCDToDecimal(p.bcd[3]), BCDToDecimal(p.bcd[4]), BCDToDecimal(p.bcd[5]))) {
    mClockSet.store(true);
  }
}

void FMSManager::OnRelay(const uint8_t* data, size_t length) {
  Neighbours::Get().ZUNALinkManagerInputRawMessage(data, length);
}

void FMSManager::ParseBasic(const uint8_t* f) {
  // A nonzero byte 24 makes the frame a snapshot request only; no setting is changed.
  if (f[24] != 0) {
    ReqSnapshot();
    return;
  }
  calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  CalibDsm& dsm = conf.DSM;
  CalibMiscellaneous& misc = conf.Miscellaneous;
  // Bit 0 is the enable, bits 1-2 the sound, bit 3 the vibration and bits 4-5 the sensitivity.
  // 0x3B gives enable 1, sound 1, vibration 1 and sensitivity 3.
  auto warning = [](CalibWarning& w, uint8_t bits) {
    w.Enable = bits & 1;
    w.WarningSound = (bits >> 1) & 3;
    w.Vibration = (bits >> 3) & 1;
    w.Sensitivity = (bits >> 4) & 3;
  };
  // Distraction "enable 2" is a bit of its own: set, it wins; clear, it
  // only changes a setting that held 2.
  const bool distractionTwo = (f[12] & 0x80) != 0;
  // The previous enable is saved before warning() overwrites it.
  const uint8_t distractionEnable = dsm.Distraction.Enable;
  warning(dsm.Drowsiness, f[4]);
  // Bit 6 of byte 4 chooses per-event working speeds.
  dsm.WorkingSpeedType = (f[4] >> 6) & 1;
  warning(dsm.Distraction, f[5]);
  if (distractionTwo) {
    dsm.Distraction.Enable = 2;
  } else if (distractionEnable == 2 && dsm.Distraction.Enable == 0) {
    dsm.Distraction.Enable = 0;
  }
  warning(dsm.Phone, f[6]);
  warning(dsm.Smoking, f[7]);
  warning(dsm.Yawning, f[8]);
  conf.Speed.Type = f[9] & 1;
  dsm.Seatbelt.Enable = (f[9] >> 1) & 1;
  dsm.Seatbelt.WarningSound = (f[9] >> 2) & 3;
  dsm.Seatbelt.DriverPos = (f[9] >> 4) & 1;
  dsm.SoundLevel = f[10];
  conf.DVR.VoiceRecording = f[12] & 1;
  conf.DVR.GSensorSensitivity = (f[12] >> 1) & 7;
  conf.DVR.DrivingLog = (f[12] >> 4) & 1;
  misc.vclip_osd = (f[12] >> 5) & 1;
  misc.absence_alarm = (f[12] >> 6) & 1;
  conf.DVR.RecordRatio = f[13] & 0xF;
  misc.Snapshot_yawn = (f[13] >> 6) & 1;
  misc.VideoOutFormat = f[14] & 1;
  misc.InformationDisplay = (f[14] >> 1) & 1;
  misc.Snapshot = (f[14] >> 2) & 1;
  misc.Snapshot_notlisted = (f[14] >> 4) & 1;
  misc.Snapshot_distraction = (f[14] >> 5) & 1;
  misc.Snapshot_phone = (f[14] >> 6) & 1;
  misc.Snapshot_smoking = (f[14] >> 7) & 1;
  // Camera-block modes 2, 3 and 4 are bits of their own (3 and 4 on VSS
  // models): a set bit wins; a clear one only resets a setting holding its
  // value (to 1).
  const uint8_t blockMode = (f[13] >> 4) & 3;
  const bool vss = ConfigManager::Instance()->IsVSS();
  // Byte 14 bit 3 gives mode 2; otherwise, on VSS models, field value 1 gives mode 3 and value 2
  // gives mode 4. Without any of these, a setting holding a bit-set mode is reset to 1, and any
  // other setting is left unchanged.
  if ((f[14] & 0x08) != 0) {
    misc.Camerablock = 2;
  } else if (vss && blockMode == 1) {
    misc.Camerablock = 3;
  } else if (vss && blockMode == 2) {
    misc.Camerablock = 4;
  } else if (misc.Camerablock == 2 || (vss && (misc.Camerablock == 3 || misc.Camerablock == 4))) {
    misc.Camerablock = 1;
  }
  // Flags of byte 27 of the settings frame.
  misc.MirrorDisplay = (f[23] >> 1) & 1;
  dsm.TestMode = (f[23] >> 2) & 1;
  misc.Snapshot_option = (f[23] >> 3) & 1;
  dsm.TimeoutFeature = (f[23] >> 4) & 1;
  // Non-VSS models keep their current values of these three switches.
  if (vss) {
    misc.Snapshot_absence = (f[23] >> 5) & 1;
    misc.Snapshot_gsensor = (f[23] >> 6) & 1;
    misc.Snapshot_cam_block = (f[23] >> 7) & 1;
  }
  const int unit = conf.Speed.Type;
  // The four per-event speeds are applied only when per-event speeds are chosen; the common speed
  // always is.
  if (dsm.WorkingSpeedType != 0) {
    FmsFrames::SetWorkingSpeed(f[25], unit, dsm.WorkingSpeedDrow, dsm.FillOutDrow, true);
    FmsFrames::SetWorkingSpeed(f[26], unit, dsm.WorkingSpeedDist, dsm.FillOutDist, true);
    FmsFrames::SetWorkingSpeed(f[27], unit, dsm.WorkingSpeedYawn, dsm.FillOutYawn, true);
    FmsFrames::SetWorkingSpeed(f[28], unit, dsm.WorkingSpeedPhone, dsm.FillOutPhone, true);
  }
  FmsFrames::SetWorkingSpeed(f[29], unit, dsm.WorkingSpeed, dsm.FillOut, true);
  // The corrections run after every field is written and before saving.
  BasicInputCorrection(&conf.DSM, &conf.DVR);
  // Bytes 16-17 are big-endian, so 0x01 0x02 gives 258. A year of 0 leaves the clock alone.
  const int year = bytecodec::GetBe16(f + 16);
  if (year != 0) SetClockFrom(year, f[18], f[19], f[20], f[21], f[22]);
  ConfigManager::Instance()->WriteConfiguration(false);
  // A 'V' at byte 15 queues a reboot after the configuration is saved.
  if (f[15] == 'V') {
    DeviceDebug::Print(DeviceDebug::Red, "[ERR][%s:%d] reboot%s\n", kSourceName, __LINE__, "");
    DeviceDebug::Print(DeviceDebug::White, "fms reboot req%s\n", "");
    Queue([] { RequestPowerOff(DSM_REASON_POWEROFF_REBOOT); });
  }
}

void FMSManager::newConfigRx(const uint8_t* frame) {
  ConfigManager* config = ConfigManager::Instance();
  calib_conf& conf = *config->GetCalibConf();
  // ApplyConfig writes the settings; the lock switch, the clock, the corrections and the save
  // follow here in that order.
  FmsFrames::ApplyConfig(frame, config->IsVSS(), conf);
  conf.DSM.HWSwitchLock = true;
  // Bytes 95-96 hold the year big-endian, followed by month, day, hour, minute and second.
  SetClockFrom(bytecodec::GetBe16(frame + 95), frame[97], frame[98], frame[99], frame[100], frame[101]);
  BasicInputCorrection(&conf.DSM, &conf.DVR);
  config->WriteConfiguration(false);
}
