// The clip muxer: a looper thread that takes raw pictures and encoded audio
// through its two pools, encodes every picture, keeps a few seconds of
// packets, and on request writes a clip that starts at a key frame inside
// them. Callers only copy into a pool and post a message number; all file
// work runs on this thread, one message at a time.
#ifndef TERVIX_ZK_THREAD_H_
#define TERVIX_ZK_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "tervix/lthread.h"
#include "tervix/mav_q_packet.h"
#include "tervix/zk_buffer_pool.h"
#include "tervix/zk_encorder.h"
#include "tervix/zk_formatter.h"
#include "tervix/zk_storage.h"
#include "tervix/zk_watermark.h"

namespace tervix {

class ZKThread : public LThread {
 public:
  enum Message : int {
    ZKMSG_RAW_BUF = 1,
    MFILE_CREATE = 2,
    MFILE_WRITE = 3,
    MFILE_CLOSE = 4,
    BUF_TIME_SYNC = 5,
  };

  ZKThread();
  ~ZKThread() override;

  // What 1: `data` is a __ZkBuf*, copied into its pool here; 2-5: posted.
  void SendMessage(int what, void* data) override;
  // True once the thread has built its looper, pools, encoder and glyphs.
  bool isReady() const;
  // Waits for isReady at most `bound` (steady clock); false on time-out.
  bool WaitReady(std::chrono::milliseconds bound) const;
  int DrawText(uint8_t* yuv, int x, int y, const char* text);
  uint8_t* LoadYUVFrame(const char* path, int& size);
  // Stops and joins the thread, then closes an open clip: one that never
  // received a key frame is removed, another kept. Not from the thread.
  void requestExit() override;

  android::status_t readyToRun() override;
  void onMessage(int what) override;

 private:
  void onInit();
  void onEncode();
  void TrimPreBuffer();
  void CreateFile();
  void SearchKeyFrame();
  void WriteOne();
  void CloseFile();
  void TimeSync();
  void Enqueue(std::unique_ptr<MavQPacket> packet);
  std::unique_ptr<MavQPacket> PopFront();

  std::unique_ptr<ZKStorage> mStorage;
  std::unique_ptr<ZKEncorder> mEncoder;
  std::unique_ptr<ZKWatermark> mWatermark;
  std::unique_ptr<ZKFormatter> mFormatter;
  std::unique_ptr<ZKBufferPool> mVideoPool;
  std::unique_ptr<ZKBufferPool> mAudioPool;
  void* mDir = nullptr;
  std::deque<std::unique_ptr<MavQPacket>> mQueue;
  int mQueued[4] = {0, 0, 0, 0};  // per media type

  mutable std::mutex mReadyLock;
  mutable std::condition_variable mReadyChanged;
  bool mReady = false;
  std::mutex mDrawLock;  // the watermark: the muxer thread or a caller of DrawText
  bool mExited = false;
};

}  // namespace tervix

#endif  // TERVIX_ZK_THREAD_H_
