/*
 * Drives the VodIvo reports. Run starts the sender and position threads, then wakes every 100 ms
 * and queues a status message when the interval from vidori_send_time has passed or statusNotify
 * asked for one, then notifies the sender. makeSnapshot runs on the caller's thread. It maps a
 * warning kind through the SnapshotKind table, saves the DSM frame as a JPEG under /tmp named by
 * local time, and queues the message that BuildJson makes from it. BuildJson reads an event's time
 * back out of that file name.
 */
#include "main/kora/fleet/vidori_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "main/kora/algorithm/dsm_manager.h"
#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/display/save_image_manager.h"
#include "main/kora/fleet/vidori_fms_manager.h"
#include "main/kora/fleet/vidori_send_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/path_root.h"

namespace {
constexpr int kEthernet = 1;
constexpr size_t kUrlText = 65;
constexpr char kTmpPrefix[] = "/tmp/";

// Filled with time, latitude, longitude and device status; event_type and image_01 stay empty.
constexpr char kStatusFormat[] =
    "{\"data\": {    \"con\": [        {            \"event_datetime\": \"%s\",            \"event_loc_lat\": \"%f\",  "
    "          \"event_loc_long\": \"%f\",            \"device_status\": \"%s\",            \"event_type\": \"\",      "
    "      \"image_01\": \"\"        }    ]}}";
// Filled with the snapshot time, latitude, longitude, event type and image URL; device_status
// stays empty.
constexpr char kEventFormat[] =
    "{\"data\": {    \"con\": [        {            \"event_datetime\": \"%s\",            \"event_loc_lat\": \"%f\",  "
    "          \"event_loc_long\": \"%f\",            \"device_status\": \"\",            \"event_type\": \"%s\",    "
    "        \"image_01\": \"%s\"        }    ]}}";

// A warning kind's snapshot and message.
struct SnapshotKind {
  // `mask` selects the DSM snapshot, `label` goes to saveJPEG, and `message` is the kind that is
  // queued.
  unsigned mask;
  int label;
  int message;
  const char* line;     // logged when taken, or null
  const char* noFrame;  // logged without a frame, or null for "No buf Snapshot"
};

const SnapshotKind* KindOf(int kind) {
  // Indexed by the warning kind: 0 is drowsiness, 2 yawning, 6 camera block and 7 absence. Entries
  // 5 to 7 share one mask and differ in label and message.
  static const SnapshotKind kKinds[] = {
      {0x1, 1, VidoriManager::kCritical, "Make Snapshot Drowsiness", nullptr},
      {0x10, 2, VidoriManager::kStatus, nullptr, nullptr},
      {0x100, 3, VidoriManager::kMajor, "Make Snapshot Yawning", nullptr},
      {0x1000, 4, VidoriManager::kStatus, nullptr, nullptr},
      {0x2000, 5, VidoriManager::kStatus, nullptr, nullptr},
      {0x8000000, 6, VidoriManager::kStatus, nullptr, nullptr},
      {0x8000000, 8, VidoriManager::kMajor, "Make Snapshot CAM Block", "Err Snap Pointer (CAM Block)"},
      {0x8000000, 9, VidoriManager::kMajor, "Make Snapshot Absence", "Err Snap Pointer (Absence)"},
  };
  // Any kind outside 0..7 gets null, and makeSnapshot does nothing for it.
  if (kind < 0 || kind >= static_cast<int>(sizeof(kKinds) / sizeof(kKinds[0]))) return nullptr;
  return &kKinds[kind];
}

bool EthernetUp() { return Neighbours::Get().NetworkManagerGetEthConnect(kEthernet); }

std::string SettingText(const char* field, size_t size) {
  char text[kUrlText] = {};
  CopyField(text, sizeof(text), field, size);
  return text;
}

const char* BaseName(const char* path) {
  // Strips a leading "/tmp/", so "/tmp/a.jpg" becomes "a.jpg"; any other path is returned whole.
  return std::strncmp(path, kTmpPrefix, sizeof(kTmpPrefix) - 1) == 0 ? path + sizeof(kTmpPrefix) - 1 : path;
}
}  // namespace

VidoriManager::VidoriManager(const Clock& clock) : mClock(clock) { OnCreate(); }

VidoriManager::~VidoriManager() {
  Stop();
  OnDestroy();
}

int VidoriManager::OnCreate() {
  // The base names the object after itself: it goes first.
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("VodIvo");
  return 0;
}

void VidoriManager::OnDestroy() { DeviceThread::OnDestroy(); }

int VidoriManager::Stop() {
  ThreadStop();
  {
    std::lock_guard<std::mutex> lock(mLoopLock);
    mLoopCond.notify_all();
  }
  if (IsRunning()) StopUntilExit();
  // Stops the sender and position threads only when Peek returns one of them.
  if (VidoriSendManager* sender = VidoriSendManager::Peek()) sender->Stop();
  if (VidoriFMSManager* position = VidoriFMSManager::Peek()) position->Stop();
  return 1;
}

std::chrono::milliseconds VidoriManager::Interval(int index) {
  static constexpr long kIntervals[] = {180000, 300000, 600000, 1800000, 3600000};
  // An index outside 0..4 falls back to 300000 ms; 0 gives 3 minutes and 4 gives one hour.
  if (index < 0 || index > 4) return std::chrono::milliseconds(300000);
  return std::chrono::milliseconds(kIntervals[index]);
}

void VidoriManager::Run() {
  const std::chrono::milliseconds interval =
      Interval(ConfigManager::Instance()->GetCalibConf()->Miscellaneous.vidori_send_time);
  // The first interval counts from the start, before the other threads.
  Clock::SteadyTime due = mClock.SteadyNow() + interval;
  // Both helper threads start after the first deadline is fixed.
  VidoriSendManager::Instance()->Start(0, 0);
  VidoriFMSManager::Instance()->Start(0, 0);
  while (!mStop.load()) {
    {
      std::unique_lock<std::mutex> lock(mLoopLock);
      // Leaves the wait on stop, on a status request, or at the deadline; statusNotify's notify
      // shortens the current 100 ms step.
      while (!mStop.load() && !mStatusRequested.load() && mClock.SteadyNow() < due) {
        mLoopCond.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
    if (mStop.load()) break;
    // The flag is cleared before the message is built, so a request that comes during the build
    // causes one more status message.
    mStatusRequested.store(false);
    // The next deadline counts from now, so an early status message also pushes the next timed one
    // back.
    due = mClock.SteadyNow() + interval;
    MakeMsg(kStatus, nullptr);
    VidoriSendManager::Instance()->sendNotify();
  }
}

int VidoriManager::statusNotify() {
  // Without Ethernet no request is recorded.
  if (!EthernetUp()) return 0;
  // The flag is stored before the notify, so the woken loop finds it set.
  mStatusRequested.store(true);
  std::lock_guard<std::mutex> lock(mLoopLock);
  mLoopCond.notify_all();
  return 1;
}

void VidoriManager::makeSnapshot(int kind) {
  const SnapshotKind* info = KindOf(kind);
  if (info == nullptr) return;
  if (!EthernetUp()) {
    DeviceDebug::Print(DeviceDebug::White, "Check NetWork %d \n%s", kind, "");
    return;
  }
  const std::time_t now = std::chrono::system_clock::to_time_t(mClock.WallNow());
  std::tm local{};
  localtime_r(&now, &local);
  char path[64];
  // The file is named by the local date and time down to the second, for example
  // YYYYMMDDhhmmss.jpg.
  std::snprintf(path, sizeof(path), "/tmp/%04d%02d%02d%02d%02d%02d.jpg", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  DsmManager* dsm = DsmManager::Peek();
  // With no DsmManager there is no frame, and the no-frame branch below is logged.
  void* frame = dsm != nullptr ? dsm->GetEventSnapshot(static_cast<eKoraSnapshot>(info->mask)) : nullptr;
  if (frame == nullptr) {
    // The kinds that have their own no-frame text log it; the others log the generic text with the
    // path.
    if (info->noFrame != nullptr) {
      DeviceDebug::Print(DeviceDebug::White, "%s%s\n", info->noFrame, "");
    } else {
      DeviceDebug::Print(DeviceDebug::White, "No buf Snapshot %s%s\n", path, "");
    }
    return;
  }
  if (info->line != nullptr) DeviceDebug::Print(DeviceDebug::White, "%s%s\n", info->line, "");
  SaveImageManager* saver = SaveImageManager::Instance();
  saver->SetImagePtr(static_cast<unsigned char*>(frame));
  saver->saveJPEG(path, info->label);
  // The save is synchronous: the file is there now or not at all.
  const std::string file = PathRoot::Resolve(path);
  struct stat status {};
  // A missing file ends the call without queueing a message.
  if (stat(file.c_str(), &status) != 0) {
    DeviceDebug::Print(DeviceDebug::White, "No Snapshot file %s%s\n", path, "");
    return;
  }
  MakeMsg(info->message, path);
  // A status message carries no image: its snapshot is not kept.
  if (info->message == kStatus) unlink(file.c_str());
  // Wakes the sender so that the event goes out without waiting for its idle timeout.
  VidoriSendManager::Instance()->sendNotify();
}

const char* VidoriManager::DeviceStatus() const {
  const RService* service = ServiceFactory::Instance()->PeekService();
  const uint32_t diagnosis = service != nullptr ? service->GetDiagnosisFlag() : 0;
  const SharedData* board = SharedManager::Board();
  // Checked in order: the diagnosis flags, then the covered camera, then face absence; the first
  // match wins.
  if ((diagnosis & 0x28) != 0) return "major";
  if ((diagnosis & 0x04) != 0) return "minor";
  if (board == nullptr) return "normal";
  if (board->GetCameraCovered()) return "blind";
  TagFaceDetectResult face{};
  board->GetFaceAbsence(face);
  if (face.absence != 0) return "absence";
  return "normal";
}

std::string VidoriManager::BuildJson(int kind, const char* path) {
  double latitude = 0, longitude = 0;
  const SharedData* board = SharedManager::Board();
  // Coordinates stay 0.0 unless the board reports valid GPS.
  if (board != nullptr && board->GpsValid.load()) board->GetLaLongitude(latitude, longitude);
  char when[80];
  char json[1024];
  // A status message, or any call without a path, is stamped with the time now.
  if (kind == kStatus || path == nullptr) {
    const std::time_t now = std::chrono::system_clock::to_time_t(mClock.WallNow());
    std::tm local{};
    localtime_r(&now, &local);
    std::snprintf(when, sizeof(when), "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::snprintf(json, sizeof(json), kStatusFormat, when, latitude, longitude, DeviceStatus());
    return json;
  }
  const char* name = BaseName(path);
  // Splits the 14 digits after "/tmp/" into 4, 2, 2, 2, 2 and 2, so the event time is the moment
  // of the snapshot, not of the send.
  std::snprintf(when, sizeof(when), "%.4s-%.2s-%.2s %.2s:%.2s:%.2s", name, name + 4, name + 6, name + 8, name + 10,
                name + 12);
  const calib_conf& conf = *ConfigManager::Instance()->GetCalibConf();
  // A major event uses image URI 2 and any other kind uses URI 1, the same choice the sender makes
  // for kind 2.
  const std::string imageUrl = kind == kMajor ? SettingText(conf.ETH.VODIVO_IMG_URI2, sizeof(conf.ETH.VODIVO_IMG_URI2))
                                              : SettingText(conf.ETH.VODIVO_IMG_URI1, sizeof(conf.ETH.VODIVO_IMG_URI1));
  char image[160];
  std::snprintf(image, sizeof(image), "%s/%s", imageUrl.c_str(), name);
  // Any event kind other than kCritical is reported as "major".
  std::snprintf(json, sizeof(json), kEventFormat, when, latitude, longitude, kind == kCritical ? "critical" : "major",
                image);
  return json;
}

void VidoriManager::MakeMsg(int kind, const char* path) {
  const std::string json = BuildJson(kind, path);
  // Only events hand over their path, so the sender deletes snapshot files for events alone.
  VidoriSendManager::Instance()->inputMessage(kind, kind > kStatus ? path : nullptr, json.c_str());
}
