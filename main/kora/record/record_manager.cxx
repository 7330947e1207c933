/*
 * Records camera video and sound to the card on a worker thread, with one file set each for normal
 * recording, event clips and DSM clips. Other threads call Send to queue messages, or NorNotify
 * when packets arrive, and both wake the loop in Run. Each turn of that loop handles at most one
 * message, then drains packets that CodecManager holds into RecordEncoder files, opening and
 * closing files at frame boundaries. After a key frame is written on channel 0, a second thread
 * flushes the card's file system. No file opens until a RECORD_MSG_INIT message runs RecInit and
 * sets mStorage; ThreadStop ends both threads and closes everything.
 */
#include "main/kora/record/record_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/device/device_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/record/codec_manager.h"
#include "main/kora/record/record_storage.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "platform/path_root.h"

// Out-of-line definitions of the static constexpr members, which C++11/14 needs once they are
// odr-used, for example when bound to the reference parameters of SleepFor or wait_for.
constexpr std::chrono::milliseconds RecordManager::kTurnWait;
constexpr std::chrono::milliseconds RecordManager::kRecordPollInterval;
constexpr std::chrono::milliseconds RecordManager::kRestartPause;
constexpr std::chrono::milliseconds RecordManager::kSamplerStopWait;

namespace {

constexpr char kSource[] = "record_manager";
// Service operation mode in which Send drops every message but still reports success.
constexpr int kReplayMode = 8;
constexpr uint8_t kZodiFormat = 4;
// Written into SD_INFO.sd_err by ResetNotify(1) to mark the card as faulty.
constexpr uint8_t kSdFaulty = 3;
// Storage ratios read in RecInit: the first turns off event and DSM clips, the second turns off
// normal and event recording.
constexpr uint8_t kAllNormal = 9;
constexpr uint8_t kAllDsm = 10;

uint32_t DeviceCameraFlags() {
  DeviceManager* device = DeviceManager::Peek();
  // With no device manager the flags are 0, so no camera bit is set.
  return device != nullptr ? device->TP2826GetDetFlag() : 0;
}

// The settings, or defaults when none are loaded.
calib_conf& Conf() {
  // The defaults object is a shared static, so writes such as those in InitRecordSpec persist
  // across calls even when no configuration is loaded.
  if (ConfigManager* config = ConfigManager::Peek()) return *config->GetCalibConf();
  static calib_conf defaults;
  return defaults;
}

uint8_t FmsFormat() {
  ConfigManager* config = ConfigManager::Peek();
  return config != nullptr ? config->GetCalibConf()->Miscellaneous.FMSFormat : 0;
}

void SetRecordFlag(bool on) {
  if (SharedData* board = SharedManager::Board()) board->SetRecord(on);
}

bool RecordFlag() {
  SharedData* board = SharedManager::Board();
  return board != nullptr && board->GetRecord();
}

// Every kind that is neither event nor DSM, normal included, maps to the NOR directory.
__record_type DirectoryOf(int kind) {
  switch (kind) {
    case RECORD_KIND_EVENT: return RECORD_TYPE_EVT;
    case RECORD_KIND_DSM: return RECORD_TYPE_DSM;
    default: return RECORD_TYPE_NOR;
  }
}

// Pre- and post-event seconds outside 1..15 count as 15.
uint8_t EventSeconds(uint8_t seconds) {
  // Example: pre 0 and post 20 both become kMaxEventSeconds, while 7 stays 7.
  return seconds == 0 || seconds > RecordManager::kMaxEventSeconds ? RecordManager::kMaxEventSeconds : seconds;
}

}  // namespace

// Uses the system clock, the device's camera flags and no stream source.
RecordManager::RecordManager() : RecordManager(Clock::System(), DeviceCameraFlags(), nullptr) {}

RecordManager::RecordManager(const Clock& clock, uint32_t cameraFlags, RecordEncoder::StreamSource* streams)
    : mClock(clock), mStreams(streams), mCameraFlags(cameraFlags) {
  // Runs in the constructor, so the codec callbacks are registered before the thread starts.
  OnCreate();
}

// ThreadStop returns at once if it has already run, so an earlier explicit stop is not repeated.
RecordManager::~RecordManager() { ThreadStop(); }

// --- Entries of other threads ----------------------------------------------------

uint32_t RecordManager::Send(__record_msgid_type id, void* p1, void* p2, void* p3, void* p4) {
  const SharedData* board = SharedManager::Board();
  // In replay mode the message is dropped, yet 1 is still returned.
  if (board != nullptr && static_cast<int>(board->GetServiceOperationMode()) == kReplayMode) return 1;
  // Returns 0 only when Put refuses the message; the loop is woken either way.
  const bool queued = mQueue.Put(__record_msg_type{static_cast<uint32_t>(id), p1, p2, p3, p4});
  mWake.notify_all();
  return queued ? 1 : 0;
}

// since is the requested time minus the storage's current recording time. If time plus duration
// still ends before that, nothing happens: current 1000, time 990, duration 5 gives since -10 and
// -5, so there is no restart. With time 998 the sum is 3, so a waiting Restart follows. Both paths
// return 0.
long RecordManager::CheckRecTime(long time, int duration) {
  RecordStorage* storage = RecordStorage::Peek();
  const long current = storage != nullptr ? storage->GetCurRecordTime() : 0;
  const long since = time - current;
  if (since < 0 && since + duration < 0) {
    DeviceDebug::Print(DeviceDebug::White, "Time > %d CurRec %ld %ld Du : %d\n", static_cast<int>(since + duration),
                       current, time, duration);
    return 0;
  }
  DeviceDebug::Print(DeviceDebug::White, "Time > %d CurRec %ld %ld Du : %d\n", static_cast<int>(since), current, time,
                     duration);
  Restart(true);
  return 0;
}

void RecordManager::NorNotify() {
  // The flag makes the loop's wait predicate true even when no message is queued; Run clears it
  // before each drain.
  mPacketQueued.store(true);
  mWake.notify_all();
}

int RecordManager::ErrorNotify() {
  std::lock_guard<C11Mutex<std::mutex>> lock(mNotifyLock);
  // Only the first error is reported; later calls return 0, and nothing in this file clears the
  // flag.
  if (mErrorReported) return 0;
  mErrorReported = true;
  DeviceDebug::Print(DeviceDebug::Red, "SD Error Notify%s\n", "");
  if (DeviceManager* device = DeviceManager::Peek()) device->SDInvalidNotify();
  return 1;
}

int RecordManager::ResetNotify(int kind) {
  std::lock_guard<C11Mutex<std::mutex>> lock(mNotifyLock);
  // The codec callback passes 1 for a repeated reset: the card is marked faulty and the
  // configuration saved once. Any other kind restarts recording without waiting for the stop.
  if (kind == 1) {
    calib_conf& conf = Conf();
    if (conf.SD_INFO.sd_err == kSdFaulty) return 0;
    conf.SD_INFO.sd_err = kSdFaulty;
    if (ConfigManager* config = ConfigManager::Peek()) config->WriteConfiguration(false);
    return 1;
  }
  Restart(false);
  return 0;
}

// A restart sends 2 and then, when recording ran, 1: message 1 sets the
// encode stage's and the board's recording flags again before it opens the
// new normal file (4 alone would leave clips and the shock handler off).
void RecordManager::Restart(bool waitForStop) {
  // Read before STOP is sent, so the restart knows whether recording has to resume.
  const bool recording = RecordFlag();
  Send(RECORD_MSG_STOP);
  if (waitForStop) {
    // Polls the board flag at most kRecordPolls times. The printed remaining is -1 when the flag
    // never cleared, and otherwise the number of polls left.
    int remaining = kRecordPolls;
    while (remaining-- > 0) {
      if (!RecordFlag()) break;
      mClock.SleepFor(kRecordPollInterval);
    }
    DeviceDebug::Print(DeviceDebug::White, "Brake Time! %d\n", remaining);
  } else {
    mClock.SleepFor(kRestartPause);
  }
  Send(recording ? RECORD_MSG_START : RECORD_MSG_NEW_NORMAL_FILE);
}

int RecordManager::Stop() {
  // Unlike ThreadStop, this leaves the queue open and the files and neighbours as they are; it
  // only ends the loop and waits in StopUntilExit.
  mStop.store(true);
  mWake.notify_all();
  StopUntilExit();
  return 1;
}

void RecordManager::ThreadStop() {
  {
    // The once-guard makes repeated or concurrent calls, including the destructor's, return
    // without stopping twice.
    std::lock_guard<std::mutex> once(mStopMutex);
    if (mStopped) return;
    mStopped = true;
  }
  CodecManager* codec = CodecManager::Peek();
  if (codec != nullptr) codec->SetRecStatus(false);
  {
    // The loop holds mRecordLock except while it waits, so setting the stop flag under the lock
    // means the loop cannot check its predicate and then sleep through the notify.
    std::lock_guard<C11Mutex<std::mutex>> lock(mRecordLock);
    mStop.store(true);
    mQueue.Close();
  }
  mWake.notify_all();
  StopUntilExit();  // the loop, and with it the sync thread, has ended
  if (codec != nullptr) {
    codec->SetNorNotify(nullptr);
    codec->SetErrorNotify(nullptr);
    codec->SetResetNotify(nullptr);
  }
  // mStorage is set only by RecInit; without it no neighbour was started and no file was opened.
  if (mStorage == nullptr) return;
  Neighbours& neighbours = Neighbours::Get();
  neighbours.DRVCollectorOnDestroy();
  // A pause between ending the collector and ending the record neighbour.
  mClock.SleepFor(kSamplerStopWait);
  neighbours.DRVRecordOnDestroy();
  ZUNARecStop();
  // The files are closed on the calling thread, but only after the loop has ended, so no drain
  // touches the recordings at the same time.
  RecStop();
  mStorage = nullptr;
}

// --- The thread ------------------------------------------------------------------

int RecordManager::OnCreate() {
  SetClassname("RecordMnangerTh");
  DeviceDebug::Print(DeviceDebug::White, "Record Create%s\n", "");
  InitRecordSpec();
  // Channel counts come from RecordSpecs, built from the configuration and the camera flags in
  // InitRecordSpec.
  if (mSpecs[RECORD_KIND_NORMAL].channels <= 0) {
    // No camera: nothing to encode or record.
    DeviceDebug::Print(DeviceDebug::Yellow, "no camera (flags %02x): nothing is recorded%s\n", mCameraFlags, "");
    return 0;
  }
  CodecManager* codec = CodecManager::Instance();
  codec->Init(&mSpecs[RECORD_KIND_NORMAL]);
  // The lambdas capture this, which is why Run's exit and ThreadStop clear them before the object
  // can go away.
  codec->SetNorNotify([this] { NorNotify(); });
  codec->SetErrorNotify([this] { ErrorNotify(); });
  // The codec's repeated reset maps to kind 1, which marks the card faulty; a first reset maps to
  // 0, which restarts recording.
  codec->SetResetNotify([this](bool repeated) { return ResetNotify(repeated ? 1 : 0) != 0; });
  return 0;
}

void RecordManager::Run() {
  {
    std::lock_guard<C11Mutex<std::mutex>> lock(mSyncLock);
    // Reset before the sync thread is started, so that a Run following an earlier stop gets a sync
    // thread that keeps running.
    mSyncStop = false;
  }
  mSyncThread = std::thread(&RecordManager::SyncThr, this);

  std::unique_lock<C11Mutex<std::mutex>> lock(mRecordLock);
  bool moved = false;
  while (!IsStopping()) {
    // A turn that moved packets is followed at once by the next: a backlog
    // drains as fast as the card takes it.
    if (!moved) {
      // The wait also ends after kTurnWait, so the drains and the codec's over-queue checks run
      // even when nobody sends a notify.
      mWake.wait_for(lock, kTurnWait, [this] { return IsStopping() || !mQueue.Empty() || mPacketQueued.load(); });
    }
    // Cleared before the drains, so a notify that arrives during them sets the flag again and the
    // next wait returns at once.
    mPacketQueued.store(false);
    if (IsStopping()) break;
    OnMessage();
    const bool normal = DrainNormal();
    const bool dsm = DrainDsm();
    const bool event = DrainEvent();
    moved = normal || dsm || event;
  }
  lock.unlock();

  // Clears the normal and error callbacks, but not the reset callback, which ThreadStop clears.
  if (CodecManager* codec = CodecManager::Peek()) {
    codec->SetNorNotify(nullptr);
    codec->SetErrorNotify(nullptr);
  }
  {
    std::lock_guard<C11Mutex<std::mutex>> sync(mSyncLock);
    mSyncStop = true;
  }
  mSyncWake.notify_all();
  mSyncThread.join();
}

void RecordManager::SyncThr() {
  std::unique_lock<C11Mutex<std::mutex>> lock(mSyncLock);
  for (;;) {
    // Requests are coalesced: key frames written while a flush is running set mSyncWanted once,
    // and that leads to a single further flush.
    mSyncWake.wait(lock, [this] { return mSyncWanted || mSyncStop; });
    if (mSyncStop) return;
    mSyncWanted = false;
    // Unlocked during the flush so that FileWrite can set mSyncWanted without waiting for the
    // disk.
    lock.unlock();
    FlushCard();
    lock.lock();
  }
}

void RecordManager::FlushCard() {
  // The card is a file system of its own: flushing that one file system
  // makes the new second of every open recording durable, together with the
  // directory entries of files taken over since, without flushing every
  // other file system of the machine as sync() would.
  const Clock::SteadyTime begin = mClock.SteadyNow();
  // UniqueFd closes the directory descriptor on every return path.
  UniqueFd card(open(PathRoot::Resolve(RecordStorage::kMountPoint).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (card.get() < 0 || syncfs(card.get()) != 0) {
    DeviceDebug::Print(DeviceDebug::Yellow, "card flush failed: %s\n", std::strerror(errno));
    return;
  }
  // Only successful flushes are timed.
  mNormalTimings.AddFlush(mClock.SteadyNow() - begin);
}

void RecordManager::CountWritten(const Recording& recording, const QPacket* packet) {
  // Counts only packets of the normal recording that carry a queue time; a default SteadyTime
  // means the time was never set.
  if (&recording != &mNormal || packet == nullptr || packet->queued == Clock::SteadyTime()) return;
  mNormalTimings.AddPacketAge(mClock.SteadyNow() - packet->queued);
}

void RecordManager::OnMessage() {
  __record_msg_type message{};
  // With an empty queue the turn goes straight to the drains.
  if (!mQueue.Take(message)) return;
  switch (message.id) {
    case RECORD_MSG_START: RecStart(); break;
    case RECORD_MSG_STOP: RecStop(); break;
    case RECORD_MSG_NEW_NORMAL_FILE: NewNormalFile(); break;
    case RECORD_MSG_EVENT_CLIP: EventClip(); break;
    // p1 is read as the DSM code string and is used at once as the file tag.
    case RECORD_MSG_DSM_CLIP: DsmClip(static_cast<const char*>(message.p1)); break;
    case RECORD_MSG_SUBSTREAM_ON:
    case RECORD_MSG_SUBSTREAM_OFF:
      if (CodecManager* codec = CodecManager::Peek()) codec->SetOnvifStream(message.id == RECORD_MSG_SUBSTREAM_ON);
      break;
    case RECORD_MSG_COMPANION_START: DeviceDebug::Print(DeviceDebug::White, "RECORD_MSGID_ZUNA_START%s\n", ""); break;
    case RECORD_MSG_COMPANION_STOP: ZUNARecStop(); break;
    // Hold stops recording and blocks event and DSM clips until NewNormalFile clears mHold.
    case RECORD_MSG_HOLD:
      mHold = true;
      RecStop();
      break;
    case RECORD_MSG_TEST:
      if (CodecManager* codec = CodecManager::Peek()) codec->SetTest();
      break;
    case RECORD_MSG_INIT: RecInit(); break;
    default: break;
  }
}

// --- Messages ---------------------------------------------------------------------

void RecordManager::RecStart() {
  if (CodecManager* codec = CodecManager::Peek()) {
    codec->SetRecStatus(true);
  } else {
    DeviceDebug::Print(DeviceDebug::Red, "CodecManager NULL !!!%s\n", "");
  }
  // The file is opened by the queued message on a later turn, not here.
  Send(RECORD_MSG_NEW_NORMAL_FILE);
  SetRecordFlag(true);
}

void RecordManager::RecStop() {
  DeviceDebug::Print(DeviceDebug::White, ">> >> Record Stop << <<%s\n", "");
  if (CodecManager* codec = CodecManager::Peek()) codec->SetRecStatus(false);
  CloseAll(mNormal);
  CloseAll(mEvent);
  CloseAll(mDsm);
  SetRecordFlag(false);
}

void RecordManager::NewNormalFile() {
  DeviceDebug::Print(DeviceDebug::White, "---- Normal Start storage %p mVdf %02x ----- \n", static_cast<void*>(mStorage),
                     mCameraFlags);
  // Nothing is opened before RecInit has run, while a normal recording exists, or when the storage
  // ratio has turned normal recording off.
  if (mStorage == nullptr || mNormal.Exists() || !mNormalEnabled) return;
  mNormal = NewRecording(RECORD_KIND_NORMAL);
  DeviceDebug::Print(DeviceDebug::White, "Buf Sync Start%s\n", "");
  // Drops packets up to the first channel-0 key frame, so the file begins with one.
  prebufSync(RECORD_KIND_NORMAL);
  mNormal.synced = true;
  mHold = false;
  // A file is named after its first key frame: a channel whose camera has
  // not yet given one is opened by the drain when it comes.
  int opened = 0;
  bool waiting = false;
  // Channel 0 needs the main camera; channel 1 follows SecondChannel.
  const bool wanted[RecordEncoder::kChannels] = {(mCameraFlags & DeviceManager::kMainCamera) != 0, SecondChannel()};
  for (int channel = 0; channel < RecordEncoder::kChannels; ++channel) {
    if (!wanted[channel]) continue;
    switch (OpenNormalChannel(channel)) {
      case OpenStep::kOpened: opened = 1; break;
      case OpenStep::kWaiting: waiting = true; break;
      case OpenStep::kFailed: break;
    }
  }
  DeviceDebug::Print(DeviceDebug::White, "record start res %d\n", opened);
  // A channel that is still waiting keeps the recording, and DrainNormal opens it later. If
  // nothing opened and nothing waits, the recording is discarded.
  if (opened == 0 && !waiting) mNormal = Recording();
}

void RecordManager::EventClip() {
  if (mHold) return;
  // The collector is told about the shock even when no clip can be started.
  Neighbours::Get().DRVCollectorSetGsenEvent();
  if (mStorage == nullptr || mEvent.Exists() || !mEventEnabled) return;
  mEvent = NewRecording(RECORD_KIND_EVENT);
  int opened = 0;
  if (mCameraFlags & DeviceManager::kMainCamera) {
    // opened collects the 0/1 results of FileOpen, so a single opened channel keeps the clip.
    opened |= FileOpen(mEvent, ChannelTag("EVT", RECORD_KIND_EVENT, 0).c_str(), 0);
  }
  if (SecondChannel()) opened |= FileOpen(mEvent, ChannelTag("EVT", RECORD_KIND_EVENT, 1).c_str(), 1);
  // With no file open the clip is dropped, and DrainEvent finds no recording.
  if (opened == 0) mEvent = Recording();
}

void RecordManager::DsmClip(const char* code) {
  if (mHold || mStorage == nullptr || mDsm.Exists() || !mDsmEnabled) return;
  // DSM clips record only channel 0, which is the main camera.
  if ((mCameraFlags & DeviceManager::kMainCamera) == 0) return;
  const char* tag = code != nullptr ? code : "";
  mDsm = NewRecording(RECORD_KIND_DSM);
  if (FileOpen(mDsm, tag, 0) == 0) {
    mDsm = Recording();
    return;
  }
  // The Zodi manager is told only in FMS format kZodiFormat, and only after the file has opened.
  if (FmsFormat() == kZodiFormat) Neighbours::Get().ZodiManagerSetDsmEvent(tag);
}

void RecordManager::ZUNARecStop() {
  // Resetting the recording destroys its encoder even when nothing was open.
  if (mCompanion.Exists()) CloseAll(mCompanion);
  mCompanion = Recording();
}

// Runs on the worker thread through RECORD_MSG_INIT. Storage and enable flags come first, then the
// file list is checked and interrupted files are sealed; only then is recording started and the
// neighbours brought up.
void RecordManager::RecInit() {
  mStorage = RecordStorage::Instance();
  const uint8_t ratio = RecordStorage::GetStorageRatio();
  // Any other ratio leaves the enable flags as they are.
  if (ratio == kAllNormal) {
    mEventEnabled = false;
    mDsmEnabled = false;
  } else if (ratio == kAllDsm) {
    mNormalEnabled = false;
    mEventEnabled = false;
  }
  const calib_conf& conf = Conf();
  mVoice = conf.DVR.VoiceRecording;
  mDrivingLog = conf.DVR.DrivingLog;

  Neighbours& neighbours = Neighbours::Get();
  const int checked = mStorage->CreateFileList();
  DeviceDebug::Print(DeviceDebug::White, "Storage Check Res %d\n", checked);
  if (checked != 0) neighbours.SnapshotSDManagerClearStorage();
  // Sealed before START is queued, so the last files cut off by a power loss are repaired or
  // removed before slots are reused.
  SealCutRecordings();
  Send(RECORD_MSG_START);
  neighbours.DRVRecordStart();
  neighbours.DRVRecordRecStart();
  neighbours.DRVCollectorStart();
  if (!neighbours.SnapshotSDManagerInitSnp()) neighbours.SnapshotSDManagerClearStorage();
  // Set last, once storage, file list and neighbours are ready.
  mStorageChecked.store(true);
}

void RecordManager::InitRecordSpec() {
  calib_conf& conf = Conf();
  // Rebuilt from the configuration and camera flags; the encoders keep pointers into mSpecs.
  mSpecs = RecordSpecs(conf, mCameraFlags);
  if (conf.DVR.RecBitrate == 1 || conf.DVR.RecBitrate == 2) {
    DeviceDebug::Print(DeviceDebug::White, "BitRate Ok %d\n", conf.DVR.RecBitrate);
  }
  // Held in the live settings, not saved.
  conf.DVR.RecordPreTime = EventSeconds(conf.DVR.RecordPreTime);
  conf.DVR.RecordPostTime = EventSeconds(conf.DVR.RecordPostTime);
  // Example: pre 10 and post 5 give a clip of 15000 ms for both event and DSM recordings.
  const uint32_t clip = 1000u * (conf.DVR.RecordPreTime + conf.DVR.RecordPostTime);
  mSpecs[RECORD_KIND_EVENT].duration = clip;
  mSpecs[RECORD_KIND_DSM].duration = clip;
}

// --- Files ------------------------------------------------------------------------

RecordManager::Recording RecordManager::NewRecording(int kind) {
  Recording recording;
  // Each recording owns its encoder, bound to the spec of its kind.
  recording.writer = std::make_unique<RecordEncoder>(&mSpecs[kind], mStreams);
  DeviceDebug::Print(DeviceDebug::White, "encoder new %p\n", static_cast<void*>(recording.writer.get()));
  return recording;
}

void RecordManager::CloseAll(Recording& recording) {
  if (!recording.Exists()) return;
  for (int channel = 0; channel < RecordEncoder::kChannels; ++channel) {
    // Closes only the channels that have a file, through FileClose, so storage records each one as
    // done.
    if (recording.Open(channel)) FileClose(recording, channel);
  }
  recording = Recording();
}

bool RecordManager::SecondChannel() const {
  // A second channel is recorded only with an in-cabin camera and without the FullHd flag.
  return (mCameraFlags & DeviceManager::kFullHd) == 0 && (mCameraFlags & DeviceManager::kIncabinCamera) != 0;
}

std::string RecordManager::ChannelTag(const char* base, int kind, int channel) const {
  // Single-channel kinds keep the plain tag: "NOR" stays "NOR", while with two channels channel 1
  // gets "NOR_CH1" and channel 0 gets "NOR_CH0".
  if (channel == 0 && mSpecs[kind].channels <= 1) return base;
  return std::string(base) + "_CH" + std::to_string(channel);
}

int RecordManager::FileOpen(Recording& recording, const char* tag, int channel) {
  const __record_type dir = DirectoryOf(static_cast<int>(recording.writer->GetRecordType()));
  char path[RecordStorage::kPathSize] = {};
  uint32_t placed = 0;
  const Clock::SteadyTime begin = mClock.SteadyNow();  // the take-over: slot chosen, renamed, opened
  try {
    // Storage picks an overwrite slot and fills path; an exception counts as no slot (0).
    placed = mStorage != nullptr ? mStorage->GetOverWriteFile(dir, path, tag) : 0;
  } catch (...) {
    KORA_ERROR_LINE(kSource, "[RECORD]file open error!!");
    placed = 0;
  }
  const std::string file = PathRoot::Resolve(path);
  bool opened = placed != 0 && recording.writer->Open(file.c_str(), channel);
  // Up to kOpenRetries more attempts follow the first; Open is never called when no slot was
  // placed.
  for (int count = kOpenRetries; !opened && count > 0; --count) {
    KORA_ERROR_LINE(kSource, "Retry Count[%d] uri %s %d", channel, path, count);
    opened = placed != 0 && recording.writer->Open(file.c_str(), channel);
  }
  if (!opened) {
    KORA_ERROR_LINE(kSource, "[RECORD ERROR] FILE OPEN ERROR!!");
    ErrorNotify();
    return 0;
  }
  // The unresolved path is kept, because FileClose hands it to WriteFileDone.
  recording.path[channel] = path;
  // Timings cover a single normal file, from its channel-0 take-over until FileClose prints them.
  if (&recording == &mNormal && channel == 0) {
    mNormalTimings.Clear();
    mNormalTimings.AddTakeOver(mClock.SteadyNow() - begin);
  }
  return 1;
}

int RecordManager::FileWrite(Recording& recording, QPacket* video, QPacket* audio) {
  bool failed = false;
  if (video != nullptr) {
    failed = recording.writer->WriteVideoFrame(video) != 0;
    if (!failed) CountWritten(recording, video);
    // A key frame written on channel 0 of any recording asks the sync thread to flush the card.
    if (!failed && video->channel == 0 && video->IsKey() && recording.Open(0)) {
      {
        std::lock_guard<C11Mutex<std::mutex>> lock(mSyncLock);
        mSyncWanted = true;
      }
      mSyncWake.notify_one();
    }
  }
  // A failed video write is not undone by the sound written after it.
  if (audio != nullptr) {
    if (recording.writer->WriteAudioFrame(audio) != 0) {
      failed = true;
    } else {
      CountWritten(recording, audio);
    }
  }
  if (!failed) {
    // Success resets the consecutive failure count, which every recording shares.
    mWriteFailures = 0;
    return 0;
  }
  // The first kSilentWriteFailures failures in a row only return -1; the one after them reports a
  // card error.
  if (++mWriteFailures > kSilentWriteFailures) {
    KORA_ERROR_LINE(kSource, "[RECORD ERROR] FILE WRITE ERROR!!");
    ErrorNotify();
  }
  return -1;
}

void RecordManager::FileClose(Recording& recording, int channel) {
  const __record_type dir = DirectoryOf(static_cast<int>(recording.writer->GetRecordType()));
  try {
    recording.writer->Close(channel);
    if (mStorage != nullptr) mStorage->WriteFileDone(dir, recording.path[channel].c_str());
  } catch (...) {
    KORA_ERROR_LINE(kSource, "[RECORD]file close error!!");
  }
  if (&recording == &mNormal && channel == 0) {
    const std::string timings = mNormalTimings.Text();
    if (!timings.empty()) {
      // Only the file name, after the last slash, is printed.
      const size_t slash = recording.path[channel].rfind('/');
      DeviceDebug::Print(DeviceDebug::White, "record timings NOR %s: %s\n",
                         recording.path[channel].c_str() + (slash == std::string::npos ? 0 : slash + 1),
                         timings.c_str());
    }
    mNormalTimings.Clear();
  }
  recording.path[channel].clear();
}

// For each directory, walks the list from its end and seals the first recording found for each
// channel. A file without a whole second is deleted, and the directory is then rescanned so
// storage stops listing it.
void RecordManager::SealCutRecordings() {
  for (__record_type dir : {RECORD_TYPE_NOR, RECORD_TYPE_EVT, RECORD_TYPE_DSM}) {
    std::string folder;
    {
      std::lock_guard<std::mutex> lock(RecordStorage::TableMutex());
      folder = RecordStorage::dirs_[dir].path;
    }
    const std::vector<_file_info_type> files = mStorage->FileList(dir);
    bool found[RecordEncoder::kChannels] = {};
    bool removed = false;
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
      // A start time of 0 marks a slot, not a recording.
      if (RecordStorage::GetFileStartTime(it->name) == 0) continue;  // a slot, not a recording
      // A name containing "_CH1" belongs to channel 1; every other name counts as channel 0.
      const int channel = std::strstr(it->name, "_CH1") != nullptr ? 1 : 0;
      if (found[channel]) continue;
      found[channel] = true;
      const std::string file = PathRoot::Resolve(folder + "/" + it->name);
      const int sealed = RecordEncoder::Seal(file.c_str());
      if (sealed == 0) DeviceDebug::Print(DeviceDebug::White, "sealed %s/%s\n", folder.c_str(), it->name);
      if (sealed < 0) {
        DeviceDebug::Print(DeviceDebug::Red, "no whole second in %s/%s: deleted\n", folder.c_str(), it->name);
        unlink(file.c_str());
        removed = true;
      }
      // The walk stops once both channels have been handled.
      if (found[0] && found[1]) break;
    }
    if (removed) mStorage->ScanDirectory(dir);
  }
}

// --- Drains -----------------------------------------------------------------------

bool RecordManager::PeekPacket(int kind, AVMediaType type, int channel, QPacketPtr& packet) {
  // Cleared first, so callers see null whenever no packet is available.
  packet = nullptr;
  CodecManager* codec = CodecManager::Peek();
  if (codec == nullptr) return false;
  switch (kind) {
    case RECORD_KIND_EVENT: return codec->GetPreEvtFrame(type, packet, channel);
    case RECORD_KIND_DSM: return codec->GetPreDsmFrame(type, packet, channel);
    default: return codec->GetNorFrame(type, packet, channel);
  }
}

void RecordManager::PopPacket(int kind, AVMediaType type, int channel, const QPacketPtr& packet) {
  if (CodecManager* codec = CodecManager::Peek()) codec->ReleaseFrame(kind, type, channel, packet);
}

bool RecordManager::AudioAbsentCloses(const Recording& recording, const QPacket* video) const {
  // With sound recording off, or no sound seen yet, missing sound never holds back a video
  // boundary. Otherwise the boundary waits until the last sound is kAudioGoneMs old.
  if (!mVoice || !recording.audioSeen) return true;
  return video != nullptr && CaptureSpanMs(recording.lastAudio, video->time) >= kAudioGoneMs;
}

// Peeks one video packet and, on channel 0, one sound packet. A packet whose NeedClose is true
// belongs to the next file, and a boundary is reported only when both do. Otherwise the packets
// that still belong to this file are written together and popped.
RecordManager::DrainStep RecordManager::DrainChannel(Recording& recording, int kind, int channel) {
  QPacketPtr video;
  QPacketPtr audio;
  PeekPacket(kind, AVMEDIA_TYPE_VIDEO, channel, video);
  // Only channel 0 carries sound; lastAudio feeds AudioAbsentCloses.
  if (channel == 0 && PeekPacket(kind, AVMEDIA_TYPE_AUDIO, 0, audio)) {
    recording.audioSeen = true;
    recording.lastAudio = audio->time;
  }
  RecordEncoder& writer = *recording.writer;
  // Without a video packet videoNext is false, so a boundary can never be reported on sound alone.
  const bool videoNext = video != nullptr && writer.VideoNeedClose(video.get());
  bool audioNext = true;  // channels other than 0 carry no sound
  // Without a sound packet, AudioAbsentCloses decides whether the missing sound allows the
  // boundary.
  if (channel == 0) audioNext = audio != nullptr ? writer.AudioNeedClose(audio.get()) : AudioAbsentCloses(recording, video.get());
  if (videoNext && audioNext) return DrainStep::kBoundary;

  QPacket* videoWritten = video != nullptr && !videoNext ? video.get() : nullptr;
  QPacket* audioWritten = audio != nullptr && !audioNext ? audio.get() : nullptr;
  if (videoWritten != nullptr || audioWritten != nullptr) FileWrite(recording, videoWritten, audioWritten);
  bool moved = false;
  if (videoWritten != nullptr) {
    PopPacket(kind, AVMEDIA_TYPE_VIDEO, channel, video);
    moved = true;
  }
  // Sound of the next file waits for it; without sound recording it goes.
  if (audio != nullptr && (audioWritten != nullptr || !mVoice)) {
    PopPacket(kind, AVMEDIA_TYPE_AUDIO, 0, audio);
    moved = true;
  }
  return moved ? DrainStep::kMoved : DrainStep::kIdle;
}

bool RecordManager::DrainNormal() {
  if (!mNormal.Exists()) {
    // Without a normal file the packets are not drained; the codec only checks its normal queue.
    if (CodecManager* codec = CodecManager::Peek()) codec->NorOverQueueCheck();
    return false;
  }
  bool moved = false;
  for (int channel = 0; channel < mSpecs[RECORD_KIND_NORMAL].channels; ++channel) {
    // The second camera without a file has nothing to drain: it waits to
    // begin one.
    const bool rearWaits = channel > 0 && !mNormal.Open(channel);
    // A second channel without a file is treated as a boundary, so each turn tries to open it.
    const DrainStep step = rearWaits ? DrainStep::kBoundary : DrainChannel(mNormal, RECORD_KIND_NORMAL, channel);
    if (step == DrainStep::kBoundary) {
      if (mNormal.Open(channel)) FileClose(mNormal, channel);
      // The next file waits for a key frame to begin with and be named after.
      if (OpenNormalChannel(channel) == OpenStep::kOpened) moved = true;
    } else if (step == DrainStep::kMoved) {
      moved = true;
    }
  }
  return moved;
}

bool RecordManager::DrainDsm() {
  if (!mDsm.Exists()) {
    if (CodecManager* codec = CodecManager::Peek()) codec->DsmOverQueueCheck();
    return false;
  }
  // The first drain syncs the clip, because only NewNormalFile syncs when it opens.
  if (!mDsm.synced) {
    prebufSync(RECORD_KIND_DSM);
    mDsm.synced = true;
  }
  const DrainStep step = DrainChannel(mDsm, RECORD_KIND_DSM, 0);
  // A DSM clip has a single file: its boundary ends the clip, and no new file follows.
  if (step != DrainStep::kBoundary) return step == DrainStep::kMoved;
  CloseAll(mDsm);
  if (FmsFormat() == kZodiFormat) Neighbours::Get().ZodiManagerSetVideoCompleted();
  return true;
}

bool RecordManager::DrainEvent() {
  if (!mEvent.Exists()) {
    if (CodecManager* codec = CodecManager::Peek()) codec->EvtOverQueueCheck();
    return false;
  }
  if (!mEvent.synced) {
    prebufSync(RECORD_KIND_EVENT);
    mEvent.synced = true;
  }
  bool moved = false;
  for (int channel = 0; channel < mSpecs[RECORD_KIND_EVENT].channels; ++channel) {
    // A channel whose clip has ended waits for the other.
    if (!mEvent.Open(channel)) continue;
    const DrainStep step = DrainChannel(mEvent, RECORD_KIND_EVENT, channel);
    if (step == DrainStep::kBoundary) FileClose(mEvent, channel);
    moved = moved || step != DrainStep::kIdle;
  }
  // The recording is discarded once its encoder reports every channel closed.
  if (mEvent.writer->IsClose()) mEvent = Recording();
  return moved;
}

RecordManager::OpenStep RecordManager::OpenNormalChannel(int channel) {
  time_t notBefore = 0;
  // The cameras start apart (the main camera's first second of capture is
  // dropped): the second camera's file begins in the second the main
  // camera's begins in, so that the files of each minute carry one name.
  if (channel > 0 && (mCameraFlags & DeviceManager::kMainCamera) != 0) {
    // Uses the second in which the main camera's current file began.
    if (mNormal.Open(0)) {
      notBefore = mNormal.startSecond[0];
    } else {
      const Clock::SteadyTime now = mClock.SteadyNow();
      if (mNormal.rearWaitSince == Clock::SteadyTime()) mNormal.rearWaitSince = now;
      // Waits at most kFrontKeyWait for the main camera's file, counted from the first wait,
      // before the second camera starts alone.
      if (now - mNormal.rearWaitSince < kFrontKeyWait) return OpenStep::kWaiting;
      DeviceDebug::Print(DeviceDebug::Yellow, "no main camera key frame in %lld s: ch %d starts alone\n",
                         static_cast<long long>(kFrontKeyWait.count()), channel);
    }
  }
  QPacketPtr head;
  // Without a key frame at or after notBefore in the queue, opening waits; the key frame found
  // stays queued as the new file's first frame.
  if (!KeyFrameHeads(RECORD_KIND_NORMAL, channel, notBefore, &head)) return OpenStep::kWaiting;
  if (FileOpen(mNormal, ChannelTag("NOR", RECORD_KIND_NORMAL, channel).c_str(), channel) == 0) {
    return OpenStep::kFailed;
  }
  // The second camera's wait start is reset, so its next file waits afresh.
  mNormal.startSecond[channel] = head->time.tv_sec;
  if (channel > 0) mNormal.rearWaitSince = Clock::SteadyTime();
  return OpenStep::kOpened;
}

// Pops video packets until one is a key frame at or after notBefore, and leaves that one in the
// queue. Example: with notBefore 100 and frames key@99, P@100, key@100, the first two are dropped
// and the third is returned.
bool RecordManager::KeyFrameHeads(int kind, int channel, time_t notBefore, QPacketPtr* head) {
  QPacketPtr video;
  while (PeekPacket(kind, AVMEDIA_TYPE_VIDEO, channel, video)) {
    if (video->IsKey() && video->time.tv_sec >= notBefore) {
      if (head != nullptr) *head = video;
      return true;
    }
    PopPacket(kind, AVMEDIA_TYPE_VIDEO, channel, video);
  }
  return false;
}

// Drops channel-0 video before the first key frame, then sound older than that frame's second. For
// kinds with two channels other than DSM, it drops channel 1 until a key frame from the same
// second or later. Every path returns 1.
int RecordManager::prebufSync(int kind) {
  QPacketPtr video;
  for (;;) {
    if (!PeekPacket(kind, AVMEDIA_TYPE_VIDEO, 0, video)) {
      DeviceDebug::Print(DeviceDebug::White, "Can not Search Video %s\n", "");
      return 1;
    }
    if (video->IsKey()) break;
    PopPacket(kind, AVMEDIA_TYPE_VIDEO, 0, video);
  }
  // Sound from the key frame's second on; a later head is kept.
  QPacketPtr audio;
  for (;;) {
    if (!PeekPacket(kind, AVMEDIA_TYPE_AUDIO, 0, audio)) {
      DeviceDebug::Print(DeviceDebug::White, "Can not Search Audio %s\n", "");
      break;
    }
    // Sound from the key frame's second is kept even when it comes before the frame within that
    // second.
    if (audio->time.tv_sec >= video->time.tv_sec) {
      DeviceDebug::Print(DeviceDebug::White, "pre Buf Sync Video %ld:%ld nAudio %ld:%ld\n",
                         static_cast<long>(video->time.tv_sec), static_cast<long>(video->time.tv_usec),
                         static_cast<long>(audio->time.tv_sec), static_cast<long>(audio->time.tv_usec));
      break;
    }
    PopPacket(kind, AVMEDIA_TYPE_AUDIO, 0, audio);
  }
  if (kind == RECORD_KIND_DSM || mSpecs[kind].channels < 2) return 1;
  QPacketPtr rear;
  if (!KeyFrameHeads(kind, 1, video->time.tv_sec, &rear)) {
    DeviceDebug::Print(DeviceDebug::White, "Can not Search Rear Video %s\n", "");
    return 1;
  }
  DeviceDebug::Print(DeviceDebug::White, "pre Buf Sync Front Video %ld:%ld Rear Video %ld:%ld\n",
                     static_cast<long>(video->time.tv_sec), static_cast<long>(video->time.tv_usec),
                     static_cast<long>(rear->time.tv_sec), static_cast<long>(rear->time.tv_usec));
  return 1;
}
