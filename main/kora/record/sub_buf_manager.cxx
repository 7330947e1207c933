/*
 * Runs the sub-stream thread. Display callbacks put 720x480 pictures into two rings and wake the
 * thread. On each pass the thread hands one clip picture to the clip muxer, with the OSD data when
 * vclip_osd is set, then encodes one live picture and sends it to the video queue. mQueueMutex
 * guards the stream and key-frame flags, the queue ids, the shared message buffer and the loss
 * counters, so sends from this thread and from the encode stage never overlap a queue being
 * removed. SubCodecInit creates the rings, the unit buffer and the encoder. OnDestroy joins the
 * thread before releasing them.
 */
#include "main/kora/record/sub_buf_manager.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdio>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/record/zk_gather.h"
#include "main/kora/record/zk_realtime.h"

namespace {

constexpr char kSource[] = "sub_buf_manager.cxx";

// The ring takes the frame's capture time as a timeval.
timeval TimeOf(const V4L2BUF_t& frame) {
  timeval time{};
  time.tv_sec = frame.tv_sec;
  time.tv_usec = frame.tv_usec;
  return time;
}

// A ring of 720x480 pictures stored as they come.
std::unique_ptr<RecordRBuffer> MakeRing(unsigned slots) {
  // Each slot holds one NV12 picture of 518400 bytes. The input and output sizes are equal, so
  // pictures are stored unscaled.
  auto ring = std::make_unique<RecordRBuffer>(slots, SubBufManager::kSlotBytes);
  ring->SetResolution(SubBufManager::kInWidth, SubBufManager::kInHeight, SubBufManager::kInWidth,
                      SubBufManager::kInHeight);
  return ring;
}

}  // namespace

// Delegates with the system clock; the other constructor takes a clock, which paces the loss
// reports.
SubBufManager::SubBufManager() : SubBufManager(Clock::System()) {}

SubBufManager::SubBufManager(const Clock& clock)
    : mClock(clock), mMessage(std::make_unique<substream::Message>()) {
  SetClassname("SubBufMTh");
}

SubBufManager::~SubBufManager() { OnDestroy(); }

void SubBufManager::SubCodecInit() {
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    // The stream state is reset under the lock, so a send running meanwhile sees either the old
    // ids or -1.
    mVideoId = -1;
    mAudioId = -1;
    mStreaming = 0;
    mKeySeen = 0;
  }
  // The encoder is closed here, the rings and buffer are made, then SubOpen2 reopens the encoder.
  mEncoder.Close();
  mLiveRing = MakeRing(kLiveSlots);
  mClipRing = MakeRing(kClipSlots);
  mUnitBuffer.Allocate(kUnitBufferBytes);
  SubOpen2();
}

bool SubBufManager::SubOpen2() {
  const H264UnitEncoder::Settings settings{kInWidth, kInHeight, kOutWidth, kOutHeight,
                                           kFrameRate, kBitRate, kFrameRate};
  if (!mEncoder.Open(settings)) return false;
  std::printf("OKSUB\n");
  std::fflush(stdout);
  return true;
}

void SubBufManager::SubClose() { mEncoder.Close(); }

void SubBufManager::SetSubFrame(void* frame) {
  auto* picture = static_cast<V4L2BUF_t*>(frame);
  // Live pictures are dropped unless the stream is on, and the live ring has a single slot.
  if (mLiveRing == nullptr || picture == nullptr || picture->vir_y == nullptr || !streaming()) return;
  mLiveRing->Put(picture->vir_y, TimeOf(*picture), picture->phy_y);
  Wake();
}

void SubBufManager::SetVclipSubFrame(void* frame) {
  auto* picture = static_cast<V4L2BUF_t*>(frame);
  if (mClipRing == nullptr || picture == nullptr || picture->vir_y == nullptr) return;
  // Clip pictures are kept whether or not the stream is on.
  mClipRing->Put(picture->vir_y, TimeOf(*picture), picture->phy_y);
  Wake();
}

void SubBufManager::SetOnvifStream(bool on) {
  ConfigManager* config = ConfigManager::Instance();
  // The configuration is read before the lock is taken.
  const bool vss = config->IsVSS();
  const bool voice = config->GetCalibConf()->DVR.VoiceRecording;
  std::lock_guard<std::mutex> lock(mQueueMutex);
  if (on) {
    // With IPC_CREAT, msgget returns the existing queue when one already has the key. On failure
    // it gives -1, which SendOnvifFrame treats as no queue.
    mVideoId = MQueueOpen(substream::kVideoKey);
    if (vss && voice) mAudioId = MQueueOpen(substream::kAudioKey);
    // Every stream-on restarts the key-frame wait, so the reader's first video unit is a key
    // frame.
    mKeySeen = 0;
  } else {
    mVideoId = MqueueClose(mVideoId);
    // Only VSS models open it; a held id is removed in any case.
    mAudioId = MqueueClose(mAudioId);
  }
  // The flag follows `on` even when msgget failed.
  mStreaming = on ? 1 : 0;
}

int SubBufManager::MQueueOpen(int key) {
  const int id = msgget(key, IPC_CREAT | substream::kQueueMode);
  std::printf("Queu Open %d Data id %d\n", key, id);
  std::fflush(stdout);
  return id;
}

int SubBufManager::MqueueClose(int id) {
  // Passing -1 through makes closing an id twice harmless.
  if (id == -1) return -1;
  std::printf("Close %d\n", id);
  std::fflush(stdout);
  // A failed removal is only logged; -1 is still returned, so the id is forgotten.
  if (msgctl(id, IPC_RMID, nullptr) != 0) KORA_ERROR_LINE(kSource, "msgctl IPC_RMID fail");
  return -1;
}

int SubBufManager::MqueueWrite(int id, void* data, int size, bool audio) {
  if (data == nullptr || size <= 0) return -1;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Both builders fill the one shared mMessage, which the caller's hold on mQueueMutex protects.
  const size_t body = audio ? substream::BuildAudioMessage(bytes, static_cast<size_t>(size), *mMessage)
                            : substream::BuildVideoMessage(bytes, static_cast<size_t>(size), *mMessage);
  if (body == 0) return -1;
  // With IPC_NOWAIT a full queue fails at once instead of blocking the sender while it holds
  // mQueueMutex.
  const bool sent = msgsnd(id, mMessage.get(), body, IPC_NOWAIT) == 0;
  // errno is read right after msgsnd, before any other call can change it.
  NoteSend(id, sent, sent ? 0 : errno);
  return sent ? 0 : -1;
}

void SubBufManager::NoteSend(int id, bool sent, int error) {
  if (sent) {
    if (mLost > 0) {
      DeviceDebug::Print(DeviceDebug::White, "live stream queue %d sends again after %llu lost frames\n%s\n", id,
                         static_cast<unsigned long long>(mLost), "");
      mLost = 0;
    }
    return;
  }
  const Clock::SteadyTime now = mClock.SteadyNow();
  // mLost counts failures in a row across both queues. The first failure logs the queue's byte
  // limit and current bytes from IPC_STAT.
  if (++mLost == 1) {
    msqid_ds state{};
    msgctl(id, IPC_STAT, &state);
    DeviceDebug::Print(DeviceDebug::Red, "main ssmsgsnd fail. mid : %d  [errno  : %d] buf size qu %d : buf %d \n%s\n",
                       id, error, static_cast<int>(state.msg_qbytes), static_cast<int>(state.__msg_cbytes), "");
    mLossToldAt = now;
    return;
  }
  // While the reader is gone, one line a minute with the count so far.
  if (now - mLossToldAt < kLossReportEvery) return;
  mLossToldAt = now;
  DeviceDebug::Print(DeviceDebug::Red, "live stream queue %d: %llu frames lost so far\n%s\n", id,
                     static_cast<unsigned long long>(mLost), "");
}

void SubBufManager::SendOnvifFrame(void* data, int size, bool key) {
  std::lock_guard<std::mutex> lock(mQueueMutex);
  if (mVideoId == -1) return;
  if (mKeySeen == 0) {
    // A key frame too long to be sent cannot start the stream either.
    if (!key || size <= 0 || static_cast<size_t>(size) > substream::kMaxUnitSize) return;
    mKeySeen = 1;
  }
  MqueueWrite(mVideoId, data, size, false);
}

void SubBufManager::SendOnvifaFrame(void* data, int size) {
  std::lock_guard<std::mutex> lock(mQueueMutex);
  // Audio waits for the video's first key frame.
  if (mAudioId == -1 || mKeySeen == 0) return;
  MqueueWrite(mAudioId, data, size, true);
}

void SubBufManager::SubEncodeFrame2(__vbuffer_type* frame, bool* key) {
  if (frame == nullptr || frame->virt == nullptr || !mEncoder.IsOpen() || !streaming()) return;
  // The unit is encoded into the ion unit buffer, and the encoder sets `key`.
  const size_t size = mEncoder.Encode(*frame, false, mUnitBuffer.virt(), mUnitBuffer.length(), key);
  if (size > 0) SendOnvifFrame(mUnitBuffer.virt(), static_cast<int>(size), *key);
}

void SubBufManager::Wake() {
  {
    std::lock_guard<std::mutex> lock(mWakeMutex);
    // mInput is set under the wake mutex before notifying, so a wake-up that comes before the
    // thread waits is not lost.
    mInput = true;
  }
  mWake.notify_one();
}

void SubBufManager::Run() {
  // Peek may give null, which leaves mClipOsd false.
  if (ConfigManager* config = ConfigManager::Peek()) mClipOsd = config->GetCalibConf()->Miscellaneous.vclip_osd;
  while (!mStop.load(std::memory_order_acquire)) {
    {
      std::unique_lock<std::mutex> lock(mWakeMutex);
      // The predicate covers spurious wake-ups, and the wait is bounded at 100 ms. One pass takes
      // at most one picture per ring, so five clip pictures queued behind a single wake drain at
      // one per 100 ms.
      mWake.wait_for(lock, kWakeEvery, [&] { return mInput || mStop.load(std::memory_order_acquire); });
      mInput = false;
    }
    ClipStep();
    LiveStep();
  }
}

void SubBufManager::ClipStep() {
  __vbuffer_type* entry = mClipRing != nullptr ? mClipRing->Get() : nullptr;
  if (entry == nullptr) return;
  if (mClipOsd) {
    // ZkGather refreshes zkRealTime before the snapshot is read.
    ZkGather(&zkRealTime);
    ZKRealTime osd = ReadZkRealTime();
    Neighbours::Get().TrevoVwrite(entry->virt, kInWidth, kInHeight, entry->time, &osd);
  } else {
    Neighbours::Get().TrevoVwrite(entry->virt, kInWidth, kInHeight, entry->time, nullptr);
  }
  // The slot is popped only after TrevoVwrite has read it, so it is not refilled meanwhile.
  mClipRing->Pop();
}

void SubBufManager::LiveStep() {
  __vbuffer_type* entry = mLiveRing != nullptr ? mLiveRing->Get() : nullptr;
  if (entry == nullptr) return;
  // The entry's descriptor is copied, not its pixels; the slot stays held until Pop, after
  // encoding.
  __vbuffer_type frame = *entry;
  bool key = false;
  SubEncodeFrame2(&frame, &key);
  mLiveRing->Pop();
}

void SubBufManager::Stop() {
  // Sets the stop flag, wakes the thread so its wait ends at once rather than after up to 100 ms,
  // then joins it.
  ThreadStop();
  Wake();
  StopUntilExit();
}

void SubBufManager::OnDestroy() {
  // The thread is joined first, so nothing uses the rings or the encoder while they are released.
  Stop();
  {
    std::lock_guard<std::mutex> lock(mQueueMutex);
    mVideoId = MqueueClose(mVideoId);
    mAudioId = MqueueClose(mAudioId);
    mStreaming = 0;
  }
  SubClose();
  mLiveRing.reset();
  mClipRing.reset();
  mUnitBuffer.Free();
}

bool SubBufManager::streaming() const {
  // The flag is read under the same mutex that SetOnvifStream writes it under.
  std::lock_guard<std::mutex> lock(mQueueMutex);
  return mStreaming != 0;
}

int SubBufManager::videoQueueId() const {
  std::lock_guard<std::mutex> lock(mQueueMutex);
  return mVideoId;
}

int SubBufManager::audioQueueId() const {
  std::lock_guard<std::mutex> lock(mQueueMutex);
  return mAudioId;
}
