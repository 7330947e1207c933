/*
 * Keeps at most one muxer thread for the process in gMuxer, guarded by gMuxerLock, and turns each
 * plain-function call into a message posted to it. Create stores the configuration and starts the
 * thread. Push, file and sync calls take a strong reference under the lock and post outside it, so
 * a concurrent destroy cannot free the thread mid-call. A thread that missed its ready bound is
 * parked in gAbandoned and joined by the next create or destroy. The blit calls share one
 * ZKBitBlt, and each is serialized on gBlitLock.
 */
#include "tervix/zk_av_muxer.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "tervix/zk_bit_blt.h"
#include "tervix/zk_log.h"
#include "tervix/zk_thread.h"

namespace {

constexpr std::chrono::milliseconds kReadyBound{60000};
constexpr size_t kTextCharacters = 256;

std::mutex gMuxerLock;
android::sp<tervix::ZKThread> gMuxer;
// A muxer that did not get ready in time, asked to stop: it still reads the
// configuration until its start returns, so it is joined before the
// configuration is replaced or the library is shut down.
android::sp<tervix::ZKThread> gAbandoned;

// With gMuxerLock held.
void JoinAbandoned() {
  if (gAbandoned == nullptr) return;
  gAbandoned->requestExitAndWait();
  gAbandoned.clear();
}

// Copies the reference under the lock; callers then use their copy without holding gMuxerLock.
android::sp<tervix::ZKThread> Muxer() {
  std::lock_guard<std::mutex> lock(gMuxerLock);
  return gMuxer;
}

int Send(int what, void* data = nullptr) {
  const android::sp<tervix::ZKThread> muxer = Muxer();
  if (muxer == nullptr) return 0;
  muxer->SendMessage(what, data);
  return 1;
}

std::mutex gBlitLock;
// One engine handle for the process, opened by ZkOpenBitblt; every use holds gBlitLock because the
// handle's file descriptor is shared.
tervix::ZKBitBlt& Blitter() {
  static tervix::ZKBitBlt blitter;
  return blitter;
}

}  // namespace

int ZkAvMuxerCreate(__ZkMuxConfig* cfg) { return ZkAvMuxerCreateWithin(cfg, kReadyBound); }

int ZkAvMuxerCreateWithin(__ZkMuxConfig* cfg, std::chrono::milliseconds bound) {
  if (cfg == nullptr) return 0;
  std::lock_guard<std::mutex> lock(gMuxerLock);
  // An existing muxer is kept as is: a second create neither replaces the configuration nor
  // restarts the thread, and still answers 1.
  if (gMuxer != nullptr) return 1;
  // Must come before the configuration is replaced below.
  JoinAbandoned();
  tervix::setZkMuxConfig(*cfg);
  android::sp<tervix::ZKThread> muxer = new tervix::ZKThread();
  if (muxer->run("ZkMuxer") != android::NO_ERROR || !muxer->WaitReady(bound)) {
    ZK_ERROR("thread init failure");
    // Asked to stop without waiting: the thread may be stuck in its start;
    // it ends (and frees itself) once that returns.
    muxer->LThread::requestExit();
    gAbandoned = muxer;
    return 0;
  }
  gMuxer = muxer;
  return 1;
}

int ZkAvMuxerPush(__ZkBuf* buf) { return Send(tervix::ZKThread::ZKMSG_RAW_BUF, buf); }
int ZkAvMuxerCreateFile() { return Send(tervix::ZKThread::MFILE_CREATE); }
int ZkAvMuxerCloseFile() { return Send(tervix::ZKThread::MFILE_CLOSE); }
int ZkAvMuxerTimeSync() { return Send(tervix::ZKThread::BUF_TIME_SYNC); }

int ZkAvMuxerWaitHandled(std::chrono::milliseconds bound) {
  const android::sp<tervix::ZKThread> muxer = Muxer();
  return muxer != nullptr && muxer->WaitHandled(bound) ? 1 : 0;
}

int ZkAvMuxerDestory() {
  android::sp<tervix::ZKThread> muxer;
  {
    std::lock_guard<std::mutex> lock(gMuxerLock);
    muxer = gMuxer;
    // Cleared first so later calls find no muxer and answer 0; the stop request runs after the
    // lock is released so it does not hold up the other entry points.
    gMuxer.clear();
    JoinAbandoned();
  }
  if (muxer == nullptr) return 0;
  muxer->requestExit();
  return 1;
}

int ZkAvMuxerDrawText(uint8_t* yuv, int x, int y, const char* fmt, ...) {
  const android::sp<tervix::ZKThread> muxer = Muxer();
  if (muxer == nullptr || fmt == nullptr) return 0;
  char text[kTextCharacters + 1];
  va_list args;
  va_start(args, fmt);
  // Longer output is cut: a 300-character result keeps its first 256 characters and the
  // terminating NUL.
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  muxer->DrawText(yuv, x, y, text);
  return 1;
}

int ZkOpenBitblt() {
  std::lock_guard<std::mutex> lock(gBlitLock);
  return Blitter().Open() ? 1 : 0;
}

int ZkRunBitScale(int w, int h, uint8_t* src, int dw, int dh, uint8_t* dst) {
  std::lock_guard<std::mutex> lock(gBlitLock);
  return Blitter().BitScale(w, h, src, dw, dh, dst) ? 1 : 0;
}

int ZkRunBitblt(int w, int h, uint8_t* src, int dw, int dh, uint8_t* dst) {
  std::lock_guard<std::mutex> lock(gBlitLock);
  return Blitter().Bitblt(w, h, src, dw, dh, dst) ? 1 : 0;
}

int ZkCloseBitblt() {
  std::lock_guard<std::mutex> lock(gBlitLock);
  Blitter().Close();
  return 1;
}
