/*
 * Builds this back-end's text packets and carries them to the ZodiTech server, with each event's
 * video clip sent after by FTP. Run loads the settings, starts the packet queue's thread and the
 * TCP link, and then drives Cycle every 100 ms. Cycle queues a status, driver or event packet,
 * using event state that setDsmEvent and setVideoCompleted set under mEventLock. The queue's
 * thread hands each packet back to sendPkt, which waits for the reply that OnReadSerial gathers
 * under mAckLock. For an event packet, sendPkt then cuts the clip into kClipPath and uploads it.
 * Stop wakes each of these waits.
 */
#include "main/kora/fleet/zodi_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "main/kora/algorithm/dsm_types.h"
#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/base/fixed_rate_schedule.h"
#include "main/kora/base/text_copy.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/fleet/curl_ftp.h"
#include "main/kora/fleet/zodi_packet_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/path_root.h"

namespace {
constexpr char kSource[] = "zodi_manager.cxx";
constexpr char kReplyStart = '$';
constexpr char kReplyEnd = '#';
// After a reply's "$" the link reads this many bytes (or what came before
// the server paused).
constexpr int kReplyRead = 25;
// The kind field's fixed value.
constexpr uint8_t kKindValue = 7;
constexpr char kAnonymousLogin[] = "anonymous:anonymous";
// Settings texts are 32-byte fields.
constexpr size_t kSettingText = 33;
// The longest remote clip name.
constexpr size_t kMaxClipName = 63;
// TCPLink hands the bytes of any format other than the Zodi route to the
// link's owner: this back-end reads its own link.
constexpr int kOwnerRoute = 0;

bool AllDigits(const std::string& text, size_t length) {
  // True only for a text of exactly `length` characters, all of them ASCII digits: "2024011" fails
  // a length of 8.
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A driver name as the packet carries it: the protocol's own marks and
// control characters would cut or split the packet, so they become "_".
void PacketSafeName(const char* name, char* out, size_t size) {
  CopyText(out, size, name);
  for (char* c = out; *c != '\0'; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte < 0x20 || byte == 0x7f || *c == '$' || *c == '#' || *c == ',' || *c == '@') *c = '_';
  }
}
}  // namespace

// One driver-monitoring kind: the tag looked for in the recorder's code, its clip bit, the member
// holding its enable, and the code written into the packet.
struct ZodiManager::EventRow {
  const char* code;  // the recorder's tag
  uint8_t bit;
  std::atomic<uint8_t> ZodiManager::*enable;
  const char* sent;  // the code in the packet
};

// Table order decides which kind wins when a recorder code contains more than one tag, since
// setDsmEvent stops at the first enabled match.
const ZodiManager::EventRow ZodiManager::kEvents[] = {
    {"DRO", 0x20, &ZodiManager::mDrowsinessEnable, "DMSFD"},
    {"DIS", 0x02, &ZodiManager::mDistractionEnable, "DMSDD"},
    {"PHO", 0x08, &ZodiManager::mPhoneEnable, "DMSDCU"},
    {"SMO", 0x04, &ZodiManager::mSmokingEnable, "DMSDS"},
    {"YAW", 0x01, &ZodiManager::mYawnEnable, "DMSYAW"},
};

// OnCreate is called here because construction is the only place it runs for this object; the link
// is bound to this manager as its reader.
ZodiManager::ZodiManager(const Clock& clock) : mLink(*this), mClock(clock) { OnCreate(); }

ZodiManager::~ZodiManager() {
  Stop();
  OnDestroy();
}

int ZodiManager::OnCreate() {
  // The base names the object after itself: it goes first.
  DeviceThread::OnCreate();
  DeviceThread::SetClassname("ZodiMTh");
  return 0;
}

void ZodiManager::OnDestroy() { DeviceThread::OnDestroy(); }

int ZodiManager::Stop() {
  // The waits that follow each check mStop, so the stop is requested before any of them is woken.
  ThreadStop();
  {
    std::lock_guard<std::mutex> lock(mLoopLock);
    // Notified under each wait's own lock, so a waiter between its check and its sleep cannot miss
    // the wake-up.
    mLoopCond.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mAckLock);
    mAckCond.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mFtpLock);
    // Taken under mFtpLock, the same lock Upload holds while registering or clearing mActiveFtp,
    // so the pointer is never a finished upload.
    if (mActiveFtp != nullptr) mActiveFtp->Abort();
  }
  // Run starts the queue's thread and the link: it is joined first, so that
  // neither can start after the stops below.
  if (IsRunning()) StopUntilExit();
  if (ZodiPacketManager* queue = ZodiPacketManager::Peek()) queue->Stop();
  mLink.Stop();
  return 1;
}

void ZodiManager::LoadOptions() {
  // Read once per Run; a later settings change takes effect on the next start.
  const CalibMiscellaneous& misc = ConfigManager::Instance()->GetCalibConf()->Miscellaneous;
  mSnapshotOption = misc.Snapshot_option;
  mDrowsinessEnable.store(misc.Snapshot ? 1 : 0);
  mDistractionEnable.store(misc.Snapshot_distraction ? 1 : 0);
  mPhoneEnable.store(misc.Snapshot_phone ? 1 : 0);
  mSmokingEnable.store(misc.Snapshot_smoking ? 1 : 0);
  mYawnEnable.store(misc.Snapshot_yawn ? 1 : 0);
}

bool ZodiManager::Enabled() {
  // Both the FMS setting and the recorder's storage check must hold; otherwise Cycle queues
  // nothing and leaves mCounter untouched.
  return ConfigManager::Instance()->GetCalibConf()->ETH.FMS && Neighbours::Get().RecordManagerGetCheckStorage() != 0;
}

void ZodiManager::Run() {
  LoadOptions();
  const calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  char address[kSettingText];
  // The address field may fill its whole width without a terminator, so it is copied into a
  // terminated 33-byte buffer.
  CopyField(address, sizeof(address), conf->ETH.FMSIIP, sizeof(conf->ETH.FMSIIP));
  mLink.Configure(conf->ETH.FMS, address, static_cast<uint32_t>(conf->ETH.FMSIPORT), kOwnerRoute);
  ZodiPacketManager* queue = ZodiPacketManager::Instance();
  queue->SetSender(this);
  // The queue's thread is given this object as its sender before it starts, so its first packet
  // already goes through sendPkt.
  queue->Start(0, 0);
  mLink.Start(0, 0);
  // 300 cycles measure the 30 s between status packets: each cycle is due
  // a cycle after the one before, whenever the one before ended.
  FixedRateSchedule cycles(std::chrono::milliseconds(kCycleMs), kCycleCatchUp, std::chrono::steady_clock::now());
  while (!mStop.load()) {
    {
      std::unique_lock<std::mutex> lock(mLoopLock);
      // Sleeps until the schedule's next due time, or earlier only on a stop.
      mLoopCond.wait_until(lock, cycles.Due(), [this] { return mStop.load(); });
    }
    if (mStop.load()) break;
    Cycle();
    // The next due time is taken from the schedule rather than from now, so a slow cycle does not
    // push every later cycle back.
    cycles.Advance(std::chrono::steady_clock::now());
  }
}

// --- Events -------------------------------------------------------------

bool ZodiManager::EventEnabled(uint8_t bit) const {
  for (const EventRow& row : kEvents) {
    // A bit not in the table counts as disabled.
    if (row.bit == bit) return (this->*row.enable).load() != 0;
  }
  return false;
}

void ZodiManager::setDsmEvent(const char* code) {
  if (code == nullptr) return;
  std::lock_guard<std::mutex> lock(mEventLock);
  // Cleared first: a code with no enabled tag leaves no event behind, even if an earlier code set
  // one.
  mEventBit = 0;
  for (const EventRow& row : kEvents) {
    if (std::strstr(code, row.code) == nullptr || (this->*row.enable).load() == 0) continue;
    mEventBit = row.bit;
    // The event keeps the time the clip began, not the time it closed; fillData stamps the event
    // packet with it.
    mEventTime = std::chrono::system_clock::to_time_t(mClock.WallNow());
    break;
  }
}

void ZodiManager::setVideoCompleted() {
  std::lock_guard<std::mutex> lock(mEventLock);
  mVideoCompleted = 1;
}

int ZodiManager::chkDSMEventLocked() {
  // Nothing is reported until the recorder has closed the clip.
  if (mVideoCompleted == 0) return 0;
  if (mEventBit == 0) {
    mEventText[0] = '\0';
  } else {
    for (const EventRow& row : kEvents) {
      // If the kind was disabled since setDsmEvent, the text is left as it was.
      if (row.bit == mEventBit && EventEnabled(row.bit)) CopyText(mEventText, row.sent);
    }
  }
  if (mEventText[0] == '\0') return 0;
  DeviceDebug::Print(DeviceDebug::White, "DSM EVENT : [%s]\n%s\n", mEventText, "");
  // Only a successful report consumes the completed flag; otherwise it stays set for the next
  // cycle.
  mVideoCompleted = 0;
  return 1;
}

int ZodiManager::checkDriverID() {
  const SharedData* board = SharedManager::Board();
  if (board == nullptr) return 0;
  TagFaceDetectResult face{};
  board->GetFaceAbsence(face);
  // While no face is present, the name on the board is not taken as a driver change.
  if (face.absence != 0) return 0;
  unsigned char name[SharedData::kNameSize] = {};
  int length = static_cast<int>(sizeof(name));
  board->GetCurrentFaceName(name, length);
  CopyField(mCurrentDriver, sizeof(mCurrentDriver), reinterpret_cast<const char*>(name), sizeof(name));
  if (mCurrentDriver[0] == '\0' || std::strcmp(mCurrentDriver, "Checking") == 0 ||
      std::strcmp(mCurrentDriver, "Not listed") == 0 ||
      std::strncmp(mCurrentDriver, mLastDriver, SharedData::kNameSize) == 0) {
    return 0;
  }
  DeviceDebug::Print(DeviceDebug::White, "Change Driver ID befor/after\n%s\n", "");
  DeviceDebug::Print(DeviceDebug::White, "driverID Nmae : [%s] / [%s]\n%s\n", mLastDriver, mCurrentDriver, "");
  CopyText(mLastDriver, mCurrentDriver);
  return 1;
}

void ZodiManager::Cycle() {
  if (!Enabled()) return;
  ZodiPacketManager* queue = ZodiPacketManager::Instance();
  if (mSnapshotOption == 1) {
    int ready = 0;
    time_t eventTime = 0;
    {
      std::lock_guard<std::mutex> lock(mEventLock);
      ready = chkDSMEventLocked();
      if (ready == 1) {
        // The bit and time are cleared only when a stamp is present; the event text and completed
        // flag were already handled by chkDSMEventLocked.
        eventTime = mEventTime;
        if (eventTime != 0) {
          mEventBit = 0;
          mEventTime = 0;
        }
      }
    }
    if (ready == 1) {
      if (eventTime == 0) {
        // A ready event with no stamp sends nothing; this cycle is only counted.
        ++mCounter;
        return;
      }
      mkTxPkt(kEvent, eventTime);
      queue->addRepoPacket(ZodiPacketManager::kNewQueue, mTxBuf);
      // Restarting the count at 1 means the next status packet follows 299 cycles, about 30 s,
      // after the event.
      mCounter = 1;
      return;
    }
  }
  // Counts 0 through 299: the first enabled cycle (count 0) sends a status packet, and so does
  // every 300th after it.
  if (mCounter % kStatusCycles == 0) {
    mkTxPkt(kStatus);
    queue->addRepoPacket(ZodiPacketManager::kNewQueue, mTxBuf);
    mCounter = 0;
  }
  if (checkDriverID() == 1) {
    mkTxPkt(kDriver);
    queue->addRepoPacket(ZodiPacketManager::kNewQueue, mTxBuf);
  }
  ++mCounter;
}

// --- Packet text ----------------------------------------------------------

void ZodiManager::FormatTerminalId(const unsigned char (&serial)[9], char (&out)[9]) {
  // Each byte keeps only its last two decimal digits: serial bytes {_,123,5,...,7,200} give
  // "23050700", always eight digits.
  std::snprintf(out, sizeof(out), "%02d%02d%02d%02d", serial[1] % 100, serial[2] % 100, serial[7] % 100,
                serial[8] % 100);
}

double ZodiManager::change_format_lat_lon(double degrees) {
  // Whole degrees times 100 plus the fraction in minutes: 37.5 gives 3730.0, and -37.5 gives
  // -3730.0, keeping the sign.
  const double whole = std::trunc(degrees);
  return whole * 100 + (degrees - whole) * 60;
}

void ZodiManager::FormatPosition(double degrees, char positive, char negative, char* out, size_t size) {
  const double value = change_format_lat_lon(degrees);
  // The sign selects the letter and the magnitude is printed: -37.5 with 'N'/'S' gives
  // "S3730.0000".
  std::snprintf(out, size, "%c%.4lf", value < 0 ? negative : positive, std::fabs(value));
}

void ZodiManager::fillData(Standard_tx* record, int kind, time_t eventTime) {
  std::memset(record, 0, sizeof(*record));
  unsigned char serial[ConfigManager::kSerialBytes] = {};
  ConfigManager::Instance()->GetSerialBytes(serial);
  FormatTerminalId(serial, record->terminal);

  // An event packet carries the time its clip began, so its stamp and clip name match the
  // recording; other packets use the current wall time.
  const time_t stamp = kind == kEvent ? eventTime : std::chrono::system_clock::to_time_t(mClock.WallNow());
  tm local{};
  localtime_r(&stamp, &local);
  // Each field held to its width, so that the texts always fit their fields.
  const auto digits = [](int value, unsigned limit) { return static_cast<unsigned>(value) % limit; };
  std::snprintf(record->date, sizeof(record->date), "%04u%02u%02u", digits(local.tm_year + 1900, 10000),
                digits(local.tm_mon + 1, 100), digits(local.tm_mday, 100));
  std::snprintf(record->time, sizeof(record->time), "%02u%02u%02u", digits(local.tm_hour, 100),
                digits(local.tm_min, 100), digits(local.tm_sec, 100));

  double latitude = 0;
  double longitude = 0;
  unsigned speed = 0;
  int course = 0;
  int satellites = 0;
  if (const SharedData* board = SharedManager::Board()) {
    board->GetLaLongitude(latitude, longitude);
    speed = board->GetSpeed();
    const double aux = board->GpsAux.load();
    // A non-finite course reads as 0; others are clamped to 0..999 and truncated, so the field
    // stays three digits.
    course = std::isfinite(aux) ? static_cast<int>(std::clamp(aux, 0.0, 999.0)) : 0;
    satellites = board->GetSatellites();
  }
  FormatPosition(latitude, 'N', 'S', record->latitude, sizeof(record->latitude));
  FormatPosition(longitude, 'E', 'W', record->longitude, sizeof(record->longitude));
  std::snprintf(record->speed, sizeof(record->speed), "%03u", std::min(speed, 999u));
  std::snprintf(record->course, sizeof(record->course), "%03d", course);
  std::snprintf(record->satellites, sizeof(record->satellites), "%02d", std::clamp(satellites, 0, 99));
  record->resend = 0;
  // resend and kind are printed with %d, not as raw bytes.
  record->kind = kKindValue;

  if (kind == kEvent && mEventText[0] != '\0') {
    char clip[sizeof(record->terminal) + sizeof(record->date) + sizeof(record->time) + sizeof("-1.mp4")];
    // The same name that chkEvtPacket later rebuilds from this packet's terminal, date and time
    // fields, so the uploaded file matches what the packet names.
    std::snprintf(clip, sizeof(clip), "%s-%s-%s-1.mp4", record->terminal, record->date, record->time);
    std::snprintf(record->event, sizeof(record->event), "@%s@%s@", mEventText, clip);
  } else if (kind == kDriver && mCurrentDriver[0] != '\0') {
    char name[kNameSize];
    PacketSafeName(mCurrentDriver, name, sizeof(name));
    // Driver name is cleaned so its characters cannot end or split the packet's fields.
    std::snprintf(record->event, sizeof(record->event), "@DRVID@%s", name);
  }
}

int ZodiManager::mkTxPkt(int kind, time_t eventTime) {
  Standard_tx record;
  fillData(&record, kind, eventTime);
  // A 0 in the reserved bytes prints as "0", and spare, zeroed by fillData, prints empty.
  const int length = std::snprintf(mTxBuf, sizeof(mTxBuf), "$,%s,%s,%s,%s,%s,%s,%s,%s,%d,%d,%d,%d,%s,%s,#",
                                   record.terminal, record.date, record.time, record.latitude, record.longitude,
                                   record.speed, record.course, record.satellites, record.resend, record.kind,
                                   record.reserved1, record.reserved2, record.spare, record.event);
  // snprintf reports the untruncated length, so it is capped at what mTxBuf holds, without its
  // terminator.
  return std::min(length, static_cast<int>(sizeof(mTxBuf)) - 1);
}

// --- Sending ----------------------------------------------------------------

int ZodiManager::OnReadSerial(const char* data, unsigned len) {
  if (data == nullptr || len == 0) return 1;
  const bool begins = data[0] == kReplyStart;
  std::lock_guard<std::mutex> lock(mAckLock);
  if (begins) {
    // A chunk beginning with '$' starts a new reply: the buffer restarts and an earlier reply no
    // longer counts as the acknowledgement.
    mRxPos = 0;
    mAcknowledged = false;
  }
  // Bytes beyond the buffer's 511 are dropped, but the last byte of each chunk is still checked
  // for '#'.
  const size_t take = std::min<size_t>(len, sizeof(mRxBuf) - 1 - mRxPos);
  std::memcpy(mRxBuf + mRxPos, data, take);
  mRxPos += take;
  mRxBuf[mRxPos] = '\0';
  // Only a chunk that ends in '#' completes a reply; a '#' inside a chunk does not.
  if (data[len - 1] == kReplyEnd) {
    mAcknowledged = true;
    mAckCond.notify_all();
  }
  return begins ? kReplyRead : 1;
}

template <typename Predicate>
bool ZodiManager::WaitOnClock(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                              std::chrono::milliseconds limit, Predicate done) {
  // The deadline comes from the injected Clock, and the condition variable only wakes every 100 ms
  // to recheck it, so the clock alone decides when the limit has passed.
  const Clock::SteadyTime deadline = mClock.SteadyNow() + limit;
  while (!done()) {
    if (mStop.load() || mClock.SteadyNow() >= deadline) return false;
    cond.wait_for(lock, std::chrono::milliseconds(kCycleMs), [&] { return done() || mStop.load(); });
  }
  return true;
}

bool ZodiManager::WaitForAcknowledge() {
  DeviceDebug::Print(DeviceDebug::White, "Wait Ack for 3 min\n%s\n", "");
  std::unique_lock<std::mutex> lock(mAckLock);
  if (WaitOnClock(mAckCond, lock, kAckWait, [this] { return mAcknowledged; })) return true;
  DeviceDebug::Print(DeviceDebug::White, "### ACK Timeout ###\n%s\n", "");
  // On timeout the flag is cleared, so a late reply cannot acknowledge the next packet before it
  // leaves.
  mAcknowledged = false;
  return false;
}

bool ZodiManager::chkEvtPacket(const char* packet, int length, long* start, long* end, std::string* clip) {
  const std::string text(packet, static_cast<size_t>(std::max(length, 0)));
  // Packets without "@DMS" are not events: no window and no clip.
  if (text.find("@DMS") == std::string::npos) return false;
  *start = 0;
  *end = 0;
  clip->clear();
  // "$", terminal id, date, time.
  std::string fields[4];
  size_t begin = 0;
  for (std::string& field : fields) {
    const size_t comma = text.find(',', begin);
    // Too few fields still reports an event, but with the clip name left empty, which sendPkt
    // drops.
    if (comma == std::string::npos) return true;
    field = text.substr(begin, comma - begin);
    begin = comma + 1;
  }
  if (!AllDigits(fields[1], 8) || !AllDigits(fields[2], 8) || !AllDigits(fields[3], 6)) return true;
  tm local{};
  local.tm_year = std::stoi(fields[2].substr(0, 4)) - 1900;
  local.tm_mon = std::stoi(fields[2].substr(4, 2)) - 1;
  local.tm_mday = std::stoi(fields[2].substr(6, 2));
  local.tm_hour = std::stoi(fields[3].substr(0, 2));
  local.tm_min = std::stoi(fields[3].substr(2, 2));
  local.tm_sec = std::stoi(fields[3].substr(4, 2));
  // The packet's time is local time, as fillData wrote it; -1 lets mktime decide daylight saving.
  local.tm_isdst = -1;
  const time_t t = mktime(&local);
  if (t == static_cast<time_t>(-1)) return true;
  *start = static_cast<long>(t) - kClipBefore;
  *end = static_cast<long>(t) + kClipAfter;
  // Rebuilt from the packet's digits: a "/"-free name of 30 characters.
  *clip = fields[1] + "-" + fields[2] + "-" + fields[3] + "-1.mp4";
  // A name that is too long or contains a "/" is emptied, never shortened, so it cannot name a
  // different remote path.
  if (clip->size() > kMaxClipName || clip->find('/') != std::string::npos) clip->clear();
  return true;
}

int ZodiManager::Upload(const std::string& clip) {
  const calib_conf* conf = ConfigManager::Instance()->GetCalibConf();
  char host[kSettingText];
  char user[kSettingText];
  char password[kSettingText];
  CopyField(host, sizeof(host), conf->ETH.FTPIP, sizeof(conf->ETH.FTPIP));
  CopyField(user, sizeof(user), conf->ETH.FTPID, sizeof(conf->ETH.FTPID));
  CopyField(password, sizeof(password), conf->ETH.FTPPW, sizeof(conf->ETH.FTPPW));
  if (host[0] == '\0') return 0;
  const std::string url = std::string("ftp://") + host;
  // Anonymous login is used unless both user and password are set.
  std::string login = user[0] != '\0' && password[0] != '\0' ? std::string(user) + ":" + password : kAnonymousLogin;
  // Once the login text is built, the plain password is wiped from the stack; the login copy is
  // wiped after the transfer.
  std::memset(password, 0, sizeof(password));

  CurlFTP ftp(mFtpLimits);
  {
    std::lock_guard<std::mutex> lock(mFtpLock);
    // Checked under mFtpLock, the lock Stop takes to abort, so an upload does not start after Stop
    // has passed its abort step.
    if (mStop.load()) return 0;
    mActiveFtp = &ftp;
  }
  int result = 0;
  if (ftp.connect(url.c_str(), login.c_str(), false) == 0) {
    const std::string local = PathRoot::Resolve(kClipPath);
    // The clip goes to the server root under the name rebuilt from the packet.
    result = ftp.uploadFile(local.c_str(), ("/" + clip).c_str(), false) == 0 ? 1 : 0;
    ftp.disconnect();
  }
  std::fill(login.begin(), login.end(), '\0');
  std::lock_guard<std::mutex> lock(mFtpLock);
  mActiveFtp = nullptr;
  return result;
}

int ZodiManager::sendPkt(char* packet, int length) {
  // Returning 0 leaves the packet queued for another try, for example while the link is down.
  if (packet == nullptr || length <= 0 || !mLink.ReadConnected()) return 0;
  {
    // Cleared before the packet leaves, so a reply that comes at once counts.
    std::lock_guard<std::mutex> lock(mAckLock);
    mAcknowledged = false;
  }
  // A partial write counts as unsent.
  if (mLink.SendMessage(reinterpret_cast<const unsigned char*>(packet), length) < length) return 0;
  if (!WaitForAcknowledge()) {
    DeviceDebug::Print(DeviceDebug::White, "ZodiTech acknowledge is fail\n%s\n", "");
    return 0;
  }
  DeviceDebug::Print(DeviceDebug::White, "ZodiTech acknowledge is ok\n%s\n", "");

  long start = 0;
  long end = 0;
  std::string clip;
  if (!chkEvtPacket(packet, length, &start, &end, &clip)) return 1;
  DeviceDebug::Print(DeviceDebug::White, "Event Packet st:[%d] et:[%d] filename:[%s]\n%s\n", static_cast<int>(start),
                     static_cast<int>(end), clip.c_str(), "");
  if (clip.empty()) {
    KORA_ERROR_LINE(kSource, "event packet without a readable id, date and time: dropped");
    // An unreadable event gives 1, so the packet leaves the queue instead of being retried
    // forever.
    return 1;
  }

  // A file an earlier run left must never stand in for this event's video.
  const std::string local = PathRoot::Resolve(kClipPath);
  unlink(local.c_str());
  char out[sizeof("/tmp/tmpDSM.mp4")];
  CopyText(out, kClipPath);
  bool made = false;
  // Up to 9 tries, 5 s apart: about 45 s for the recorder to cut the clip.
  for (int attempt = 0; attempt < kClipTries && !mStop.load(); ++attempt) {
    if (Neighbours::Get().RecordStorageGetDSMPlayBackFile(start, end, out) > 0) {
      made = true;
      break;
    }
    DeviceDebug::Print(DeviceDebug::White, "wait Create File!!!\n%s\n", "");
    std::unique_lock<std::mutex> lock(mAckLock);
    // No predicate can end this wait, so replies arriving on mAckCond only wake it early; it lasts
    // the whole retry time unless stopped.
    WaitOnClock(mAckCond, lock, kClipRetry, [] { return false; });
  }
  struct stat info;
  if (mStop.load()) {
    unlink(local.c_str());
    // On a stop the packet stays queued, and the half-made clip is removed.
    return 0;
  }
  if (!made || stat(local.c_str(), &info) != 0) {
    DeviceDebug::Print(DeviceDebug::White, "DSM Event File do not exist. Delete this Packet\n%s\n", "");
    unlink(local.c_str());
    // A clip that could not be made drops the packet, since the next try would not find the video
    // either.
    return 1;
  }
  const int result = Upload(clip);
  unlink(local.c_str());
  // A failed upload gives 0: the packet stays queued, and the next try cuts the clip again.
  return result;
}
