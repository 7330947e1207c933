/*
 * Runs the muxer on its own looper. Callers hand raw buffers to the video and audio pools and post
 * message numbers, and onMessage does all encoding and file work on the thread. Encoded packets
 * wait in mQueue, which is trimmed to pre_buffer_ms while no clip is open. MFILE_CREATE opens a
 * formatter, which SearchKeyFrame starts at a key frame inside that window; each later raw buffer
 * then posts one MFILE_WRITE, which may end the clip through CloseFile. The formatter is given
 * ZKStorage's onDirNotify as its callback.
 */
#include "tervix/zk_thread.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "main/kora/base/clock.h"
#include "platform/path_root.h"
#include "tervix/zk_log.h"
#include "tervix/zk_mux_config.h"

namespace tervix {
namespace {

constexpr int kPollTimeoutMs = 5000;
constexpr int kPoolBuffers = 10;

int64_t SpanMs(const MavQPacket& oldest, const MavQPacket& newest) {
  // Milliseconds from oldest to newest: going from 10 s 900000 us to 12 s 100000 us gives 2000 -
  // 800 = 1200.
  return static_cast<int64_t>(newest.time.tv_sec - oldest.time.tv_sec) * 1000 +
         (newest.time.tv_usec - oldest.time.tv_usec) / 1000;
}

const char* TypeName(uint32_t type) { return type == kZkBufVideo ? "video" : type == kZkBufAudio ? "audio" : "other"; }

}  // namespace

ZKThread::ZKThread() = default;

ZKThread::~ZKThread() = default;

android::status_t ZKThread::readyToRun() {
  const android::status_t status = LThread::readyToRun();
  if (status != android::NO_ERROR) return status;
  // Everything is built before mReady is set, so a ready thread always has its pools.
  onInit();
  {
    std::lock_guard<std::mutex> lock(mReadyLock);
    mReady = true;
  }
  mReadyChanged.notify_all();
  return android::NO_ERROR;
}

void ZKThread::onInit() {
  const __ZkMuxConfig& config = getZkMuxConfig();
  mPollTimeout = kPollTimeoutMs;
  mStorage = std::make_unique<ZKStorage>();
  // A folder that cannot be made leaves mDir null, and CreateFile then does nothing.
  mDir = mStorage->AddDir(config.dir.c_str(), config.dir_quota, config.dir_reserve);
  if (mDir != nullptr) mStorage->onDirScan(mDir);
  mEncoder = std::make_unique<ZKEncorder>();
  mWatermark = std::make_unique<ZKWatermark>();
  mVideoPool = std::make_unique<ZKBufferPool>(kPoolBuffers, static_cast<int>(config.raw_video_size), "VRaw", false);
  mAudioPool = std::make_unique<ZKBufferPool>(kPoolBuffers, static_cast<int>(config.raw_audio_size), "ARaw", false);
  // A codec that fails to open is only logged; the thread still becomes ready.
  if (!mEncoder->VOpen()) ZK_ERROR("error");
  if (!mEncoder->AOpen()) ZK_ERROR("error");
  // The lock is held because DrawText and LoadYUVFrame may use the watermark from other threads.
  std::lock_guard<std::mutex> lock(mDrawLock);
  mWatermark->AddGlyphsToBMPFont(config.font_path.c_str(), config.font_param, config.font_count, config.font_width);
}

bool ZKThread::isReady() const {
  std::lock_guard<std::mutex> lock(mReadyLock);
  return mReady;
}

bool ZKThread::WaitReady(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> lock(mReadyLock);
  // The predicate returns at once if the thread is already ready, and it ignores spurious wakeups.
  return mReadyChanged.wait_for(lock, bound, [this] { return mReady; });
}

void ZKThread::SendMessage(int what, void* data) {
  switch (what) {
    case ZKMSG_RAW_BUF: {
      auto* buf = static_cast<__ZkBuf*>(data);
      // Before the thread is ready the pools do not exist yet, so buffers are dropped.
      if (buf == nullptr || !isReady()) return;
      ZKBufferPool* pool = buf->type == kZkBufVideo ? mVideoPool.get() : buf->type == kZkBufAudio ? mAudioPool.get() : nullptr;
      const bool put = pool != nullptr && pool->PutBuf(buf);
      if (!put) {
        ZK_ERROR("raw push error: res: %d type: %s", put ? 1 : 0, TypeName(buf->type));
        return;
      }
      // Posted only after the buffer is in its pool, so the handler finds it there.
      Post(what);
      return;
    }
    case MFILE_CREATE:
    case MFILE_WRITE:
    case MFILE_CLOSE:
      Post(what);
      return;
    case BUF_TIME_SYNC:
      ZK_LOG("ZKMSG_BUF_TIME_SYNC");
      Post(what);
      return;
    default:
      return;
  }
}

void ZKThread::onMessage(int what) {
  switch (what) {
    case ZKMSG_RAW_BUF:
      onEncode();
      // While a clip is open, each raw buffer also writes one queued packet.
      if (mFormatter) Post(MFILE_WRITE);
      break;
    case MFILE_CREATE:
      CreateFile();
      break;
    case MFILE_WRITE:
      WriteOne();
      break;
    case MFILE_CLOSE:
      CloseFile();
      break;
    case BUF_TIME_SYNC:
      TimeSync();
      break;
    default:
      ZK_LOG("what: %X", static_cast<unsigned>(what));
      break;
  }
}

void ZKThread::Enqueue(std::unique_ptr<MavQPacket> packet) {
  // Only types 0 to 3 are counted in mQueued; other types are queued without being counted.
  if (packet->type < 4) ++mQueued[packet->type];
  mQueue.push_back(std::move(packet));
}

std::unique_ptr<MavQPacket> ZKThread::PopFront() {
  if (mQueue.empty()) return nullptr;
  std::unique_ptr<MavQPacket> packet = std::move(mQueue.front());
  mQueue.pop_front();
  if (packet->type < 4) --mQueued[packet->type];
  return packet;
}

void ZKThread::onEncode() {
  __ZkBuf buf;
  // At most one video buffer and one audio buffer are consumed per message.
  if (mVideoPool->GetBuf(&buf)) {
    auto packet = std::make_unique<MavQPacket>();
    if (mEncoder->VEncodeFrame(packet.get(), &buf)) Enqueue(std::move(packet));
  }
  if (mAudioPool->GetBuf(&buf)) {
    auto packet = std::make_unique<MavQPacket>();
    if (mEncoder->AEncodeFrame(packet.get(), &buf)) Enqueue(std::move(packet));
  }
  TrimPreBuffer();
}

void ZKThread::TrimPreBuffer() {
  const uint64_t limit = getZkMuxConfig().pre_buffer_ms;
  // Trimming stops while recording, so an open clip loses no packets.
  if (limit == 0 || mFormatter || mQueue.size() < 2) return;
  // Drops one packet per call: with a 3000 ms limit and a 3200 ms span, the front goes and the
  // rest waits for later calls.
  if (SpanMs(*mQueue.front(), *mQueue.back()) > static_cast<int64_t>(limit)) PopFront();
}

void ZKThread::CreateFile() {
  if (mFormatter) {
    ZK_LOG("Refuse: On Recording ...");
    return;
  }
  if (mDir == nullptr) return;
  ZKStorage* storage = mStorage.get();
  // The callback holds storage as a raw pointer, so requestExit resets the formatter before
  // mStorage.
  auto formatter = std::make_unique<ZKFormatter>(
      mDir, [storage](void* dir, void* file, _ZkFileStatus status) { storage->onDirNotify(dir, file, status); });
  ZkFile file;
  // On failure the local formatter is destroyed and no clip is open.
  if (!mStorage->GetNewMFile(mDir, file) || !formatter->Open(file, mEncoder->GetVHeader())) return;
  mFormatter = std::move(formatter);
  SearchKeyFrame();
}

void ZKThread::SearchKeyFrame() {
  const int64_t limit = static_cast<int64_t>(getZkMuxConfig().pre_buffer_ms);
  while (!mQueue.empty()) {
    const MavQPacket& front = *mQueue.front();
    // Drops front packets until a video key frame lies within pre_buffer_ms of the newest packet;
    // only that frame is written here, and the rest are written by later MFILE_WRITE messages. If
    // no packet qualifies, the queue is emptied and the clip stays open.
    if (front.type == kMavVideo && front.key() && SpanMs(front, *mQueue.back()) < limit) {
      WriteOne();
      return;
    }
    PopFront();
  }
}

void ZKThread::WriteOne() {
  if (!mFormatter) return;
  std::unique_ptr<MavQPacket> packet = PopFront();
  if (!packet) return;
  mFormatter->Write(packet.get());
  const __ZkMuxConfig& config = getZkMuxConfig();
  // The check runs after video packets, or after any packet in continuous mode; a guard of 0 never
  // ends a clip.
  if ((packet->type == kMavVideo || config.continuous != 0) && config.clip_guard_ms != 0 &&
      mFormatter->Check(static_cast<long long>(config.clip_guard_ms), config.clip_frames)) {
    CloseFile();
  }
}

void ZKThread::CloseFile() {
  if (!mFormatter) return;
  const __ZkMuxConfig& config = getZkMuxConfig();
  uint64_t sts = 0;
  unsigned duration = 0;
  mFormatter->GetTimeInfo(sts, duration);
  mFormatter->Close();
  const ZkMediaFile clip = mFormatter->GetZkFile();
  std::string path = clip.file().GetFullName();
  // file_done runs before the clip is registered, and it gets a mutable copy of the full path.
  if (config.file_done) config.file_done(&path[0]);
  // Registering the clip adds its size to the folder's used bytes.
  mStorage->AddFile(mDir, clip.file().name().c_str(), sts, clip.size());
  mFormatter.reset();
  // In continuous mode the next clip opens through CreateFile and again starts at a key frame.
  if (config.continuous != 0) Post(MFILE_CREATE);
}

void ZKThread::TimeSync() {
  const long now = static_cast<long>(std::chrono::system_clock::to_time_t(Clock::System().WallNow()));
  ZK_LOG("std sec %ld mQueue.Size() %d", now, static_cast<int>(mQueue.size()));
  bool videoOk = false;
  bool audioOk = false;
  const size_t walk = mQueue.size();
  size_t i = 0;
  // Each pass looks only at the front; a front that is kept is looked at again, so the walk is
  // bounded by the queue's starting size.
  for (; i < walk && !mQueue.empty(); ++i) {
    const MavQPacket& front = *mQueue.front();
    const long second = static_cast<long>(front.time.tv_sec);
    const long distance = std::labs(second - now);
    // A packet within one second of now marks its type as synced: with now at 100, a stamp of 99
    // or 101 passes.
    if (front.type == kMavVideo && distance <= 1) {
      videoOk = true;
      ZK_LOG("V OK %ld %ld %d", now, second, static_cast<int>(i));
    } else if (front.type == kMavAudio && distance <= 1) {
      audioOk = true;
      ZK_LOG("A OK %ld %ld %d", now, second, static_cast<int>(i));
    }
    if (videoOk && audioOk) {
      ZK_LOG("Sync Is OK!! %d %d", static_cast<int>(i), static_cast<int>(mQueue.size()));
      return;
    }
    const bool unsynced = (front.type == kMavVideo && !videoOk) || (front.type == kMavAudio && !audioOk);
    // A packet of a still-unsynced type that is two or more seconds off is dropped.
    if (unsynced && distance >= 2) PopFront();
  }
  ZK_LOG("End i:%d mQueue.Size() %d", static_cast<int>(i), static_cast<int>(mQueue.size()));
  // Sync was not reached, so any open clip is closed.
  if (mFormatter) {
    ZK_LOG("Already Recording mNFormatter Close");
    CloseFile();
  }
}

int ZKThread::DrawText(uint8_t* yuv, int x, int y, const char* text) {
  std::lock_guard<std::mutex> lock(mDrawLock);
  return mWatermark ? mWatermark->DrawText(yuv, x, y, text) : 0;
}

uint8_t* ZKThread::LoadYUVFrame(const char* path, int& size) {
  std::lock_guard<std::mutex> lock(mDrawLock);
  size = 0;
  return mWatermark ? mWatermark->LoadYUVFrame(path, size) : nullptr;
}

void ZKThread::requestExit() {
  // Repeated calls do nothing.
  if (mExited) return;
  mExited = true;
  LThread::requestExit();
  // The thread is joined first, so no message runs during the teardown below.
  requestExitAndWait();
  if (mFormatter) {
    uint64_t sts = 0;
    unsigned duration = 0;
    mFormatter->GetTimeInfo(sts, duration);
    mFormatter->Close();
    const std::string path = mFormatter->GetZkFile().file().GetFullName();
    // A clip with stamp 0 is deleted and is never registered with the folder.
    if (sts == 0) {
      ZK_LOG("Empty Remove: sts: %16lld %s", static_cast<long long>(sts), path.c_str());
      ::unlink(PathRoot::Resolve(path).c_str());
    } else {
      ZK_LOG("Closing: sts: %16lld %s", static_cast<long long>(sts), path.c_str());
    }
    mFormatter.reset();
  }
  mQueue.clear();
  mStorage.reset();
  mEncoder.reset();
  {
    std::lock_guard<std::mutex> lock(mDrawLock);
    mWatermark.reset();
  }
  std::lock_guard<std::mutex> lock(mReadyLock);
  // Cleared last, so SendMessage drops buffers from here on.
  mReady = false;
}

}  // namespace tervix
