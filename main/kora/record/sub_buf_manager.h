// SubBufManager, the thread "SubBufMTh": the live sub-stream and the clip
// frames. The display hands it 720x480 NV12 pictures: live ones
// (SetSubFrame, only while the stream is on) are encoded at 640x480 with a
// hardware encoder of its own and written to the live stream queue 2019;
// clip ones (SetVclipSubFrame) go to the media library's clip muxer.
// The encode stage adds its channel-0 units and AAC frames on VSS models
// (SendOnvifFrame, SendOnvifaFrame; audio to queue 2020).
//
// The queues exist only while the stream is on (SetOnvifStream, from the
// recorder's messages 7 and 8): made 0600 at stream-on, removed at
// stream-off. After stream-on nothing is sent before the first key frame,
// audio neither. Sends never wait: a full queue loses the frame; the first
// loss of a run is logged, then a count a minute and the recovery.
#ifndef MAIN_KORA_SUB_BUF_MANAGER_H_
#define MAIN_KORA_SUB_BUF_MANAGER_H_

#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/device/ion_buffer.h"
#include "main/kora/record/h264_unit_encoder.h"
#include "main/kora/record/record_rbuffer.h"
#include "main/kora/record/substream_queue.h"

class SubBufManager : public DeviceThread, public Singleton<SubBufManager> {
 public:
  static constexpr uint32_t kInWidth = 720;
  static constexpr uint32_t kInHeight = 480;
  static constexpr uint32_t kOutWidth = 640;
  static constexpr uint32_t kOutHeight = 480;
  static constexpr unsigned kSlotBytes = kInWidth * kInHeight * 3 / 2;  // 518400
  static constexpr unsigned kLiveSlots = 1;
  static constexpr unsigned kClipSlots = 5;
  static constexpr uint32_t kUnitBufferBytes = 512000;
  static constexpr int kFrameRate = 15;
  static constexpr int kBitRate = 1048576;
  static constexpr std::chrono::milliseconds kWakeEvery{100};
  static constexpr std::chrono::seconds kLossReportEvery{60};

  SubBufManager();
  explicit SubBufManager(const Clock& clock);
  ~SubBufManager() override;

  SubBufManager(const SubBufManager&) = delete;
  SubBufManager& operator=(const SubBufManager&) = delete;

  // Queue ids closed, encoder and flags cleared; the rings, the unit
  // buffer and the encoder (SubOpen2).
  void SubCodecInit();
  bool SubOpen2();
  void SubClose();

  // frame: a V4L2BUF_t* of a 720x480 display picture. The live one is kept
  // only while the stream is on; both wake the thread.
  void SetSubFrame(void* frame);
  void SetVclipSubFrame(void* frame);

  // On: queue 2019 made (and 2020 on VSS models recording sound), the
  // key-frame wait begins. Off: the queues removed.
  void SetOnvifStream(bool on);
  // msgget with create rights, mode 0600 ("Queu Open %d Data id %d").
  int MQueueOpen(int key);
  // Removes the queue of `id` unless it is -1; always -1.
  int MqueueClose(int id);
  // One message without waiting; 0 when sent, -1 when not (too long, full).
  int MqueueWrite(int id, void* data, int size, bool audio);
  // A video unit for queue 2019 (from the first key frame on).
  void SendOnvifFrame(void* data, int size, bool key);
  // An AAC frame for queue 2020, once the video has begun.
  void SendOnvifaFrame(void* data, int size);
  // Encodes one live picture and sends the unit.
  void SubEncodeFrame2(__vbuffer_type* frame, bool* key);

  void Run() override;
  // Sets the stop flag, wakes the thread and joins it.
  void Stop();
  // Stops the thread, removes the queues, releases the encoder, the rings
  // and the buffer.
  void OnDestroy() override;

  bool streaming() const;
  int videoQueueId() const;
  int audioQueueId() const;

 private:
  void Wake();
  void ClipStep();
  void LiveStep();
  void NoteSend(int id, bool sent, int error);

  const Clock& mClock;
  // Members in this order: rings, encoder, header, flags, queue ids,
  // unit buffer, wake-up.
  std::unique_ptr<RecordRBuffer> mLiveRing;
  std::unique_ptr<RecordRBuffer> mClipRing;
  H264UnitEncoder mEncoder{"sub_buf_manager.cxx"};
  // The stream flags and queue ids; every send holds it, so a queue is
  // never removed under a send.
  mutable std::mutex mQueueMutex;
  uint8_t mStreaming = 0;  // mQueueMutex
  uint8_t mKeySeen = 0;    // mQueueMutex
  int mVideoId = -1;       // mQueueMutex
  int mAudioId = -1;       // mQueueMutex
  IonBuffer mUnitBuffer;
  std::condition_variable mWake;
  C11Mutex<std::mutex> mWakeMutex{"SubBufWake"};
  bool mInput = false;  // mWakeMutex

  bool mClipOsd = false;  // vclip_osd, read when the thread starts
  // Sends lost in a row and when that was last told (mQueueMutex).
  uint64_t mLost = 0;
  Clock::SteadyTime mLossToldAt{};
  std::unique_ptr<substream::Message> mMessage;  // mQueueMutex
};

#endif  // MAIN_KORA_SUB_BUF_MANAGER_H_
