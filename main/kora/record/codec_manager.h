// CodecManager: the encode stage of the recording path, the thread
// "CodecMTh". Camera threads hand it frames (SetFrame) and SDL's capture
// thread hands it microphone blocks (AudioCallback); both are copied into
// raw rings. The thread encodes them, one frame per channel and one audio
// block a pass, with the hardware H.264 encoder and FFmpeg's AAC encoder,
// and puts the packets into ten queues: per stream a normal queue (continuous
// recording) and rolling pre-event queues (event and driver-monitoring
// clips), plus the companion camera's. The recorder drains them; while it
// does not record, the queues are trimmed to 5 s (normal) and RecordPreTime
// (pre-event). Every capture second starts with a key frame; the partial
// first second after the start is never encoded.
//
// A queue that refuses a packet (the recorder stalls) is handled once an
// error callback is bound: the queues are flushed, and when three full
// flushes come within a minute the reset callback hears of it and may report
// the SD card as failing.
//
// Life: Init (once, by the recorder) makes the rings, opens the encoders,
// the microphone, the subtitle collector thread and the sub-stream manager;
// Start runs the thread; OnDestroy (the destructor) ends them all.
#ifndef MAIN_KORA_RECORD_CODEC_MANAGER_H_
#define MAIN_KORA_RECORD_CODEC_MANAGER_H_

#include <SDL2/SDL.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

extern "C" {
#include <libavutil/avutil.h>
}

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/device/ion_buffer.h"
#include "main/kora/record/codec_info.h"
#include "main/kora/record/h264_unit_encoder.h"
#include "main/kora/record/qpacket_buffer.h"
#include "main/kora/record/record_rbuffer.h"
#include "main/kora/record/record_types.h"
#include "platform/video_encoder.h"

class CodecManager : public DeviceThread, public Singleton<CodecManager> {
 public:
  static constexpr int kChannels = 2;
  static constexpr unsigned kVideoSlots = 15;
  static constexpr unsigned kAudioSlots = 11;
  static constexpr int kAudioBlockBytes = 2048;  // 1024 samples of 16 bits, mono
  static constexpr int kAudioRate = 22050;
  // The AAC encoder's bit rate: 192000 bit/s, or FFmpeg's own encoder's
  // most at 22050 Hz mono (6144 bits a frame of 1024 samples: 132300).
  static constexpr int64_t kAacBitRate = 192000;
  static constexpr int64_t kNativeAacMaxBitRate = 6144LL * kAudioRate / 1024;
  static constexpr int64_t AacBitRate(bool nativeEncoder) {
    return nativeEncoder && kAacBitRate > kNativeAacMaxBitRate ? kNativeAacMaxBitRate : kAacBitRate;
  }
  static constexpr uint32_t kFrameBufferBytes = 512000;  // one assembled video unit at most
  static constexpr uint32_t kMaxKeyFrameBytes = H264UnitEncoder::kMaxKeyFrameBytes;
  static constexpr uint32_t kMaxFrameBytes = H264UnitEncoder::kMaxFrameBytes;
  static constexpr int kNormalSeconds = 5;  // normal queues while not recording
  static constexpr long kSubtitleEveryMs = 95;
  static constexpr std::chrono::milliseconds kCollectorPeriod{33};
  static constexpr std::chrono::seconds kFlushWindow{60};
  static constexpr int kFlushesReported = 3;

  // The ten queues.
  enum PacketQueue {
    NOR_FRONT_VIDEO,
    NOR_AUDIO,
    NOR_REAR_VIDEO,
    PRE_DSM_VIDEO,
    PRE_DSM_AUDIO,
    PRE_EVT_FRONT_VIDEO,
    PRE_EVT_AUDIO,
    PRE_EVT_REAR_VIDEO,
    ZUNA_VIDEO,
    ZUNA_AUDIO,
    PACKET_QUEUES,
  };
  // ReleaseFrame's queue kinds.
  static constexpr int kReleasePreEvent = 1;
  static constexpr int kReleasePreDsm = 2;

  CodecManager();
  // With the clock that times the window of full flushes.
  explicit CodecManager(const Clock& clock);
  ~CodecManager() override;

  CodecManager(const CodecManager&) = delete;
  CodecManager& operator=(const CodecManager&) = delete;

  int OnCreate() override;
  // Ends the collector, the microphone, the thread, the sub-stream manager,
  // the encoders; frees the rings and every queue but the pre-event ones.
  void OnDestroy() override;
  void Run() override;
  // Sets the stop flag and wakes the loop.
  void Stop();

  // The recorder's callbacks (empty ones are skipped): after each queued
  // video packet; to report the SD card as failing; on a full flush, with
  // its result (true: three within a minute), answering whether to report.
  void SetNorNotify(std::function<void()> callback);
  void SetErrorNotify(std::function<void()> callback);
  void SetResetNotify(std::function<bool(bool)> callback);

  // Once, before Start: rings, encoders and microphone for `spec` (the
  // normal recording profile). False when called again or when
  // neither encoder opened.
  bool Init(const __recorder_type* spec);

  // frame: a V4L2BUF_t*; channel 0 the driver camera, 1 the in-cabin
  // camera. Copies the picture at vir_y (the ring's slot size) with the
  // frame's time into the channel's ring and wakes the thread; nothing when
  // the channel has no ring or encoder, or the thread does not run.
  void SetFrame(void* frame, int channel);
  // SDL's capture callback (self: the manager): a block of kAudioBlockBytes
  // stamped with the wall clock, once the thread runs and a frame arrived.
  static void AudioCallback(void* self, uint8_t* data, int len);
  void PutAudioRbuffer(const uint8_t* data, const timeval& time);

  // The oldest packet of a queue, which stays queued (false and null when
  // none): normal (video 0, audio, video 1), pre-event driver-monitoring
  // (channel 0), pre-event (video 0, audio, video 1), companion.
  bool GetNorFrame(AVMediaType type, QPacketPtr& packet, int channel);
  bool GetPreDsmFrame(AVMediaType type, QPacketPtr& packet, int channel);
  bool GetPreEvtFrame(AVMediaType type, QPacketPtr& packet, int channel);
  bool GetZUNAFrame(AVMediaType type, QPacketPtr& packet);
  // Takes `packet` out of the named queue (kind kReleasePreEvent,
  // kReleasePreDsm, else normal) when it is the oldest there; false
  // otherwise, and for a queue that does not exist.
  bool ReleaseFrame(int kind, AVMediaType type, int channel, const QPacketPtr& packet);

  // Start times of new files (QPacketBuffer::GetPacketTimestamp).
  void GetNorPacketTimestamp(timeval& time);
  void GetNorRearPacketTimestamp(timeval& time);
  void GetPrePacketTimestamp(timeval& time);
  void GetPreEvtPacketTimestamp(timeval& time);
  void GetPreEvtRearPacketTimestamp(timeval& time);

  // Trims: the normal queues to 5 s; the pre-event and the pre-event
  // driver-monitoring queues to RecordPreTime.
  void NorOverQueueCheck();
  void EvtOverQueueCheck();
  void DsmOverQueueCheck();

  // A companion-camera frame: type 0 audio, other video (key below 2);
  // channels other than 0 are not stored.
  void PutZUNAData(char* data, int size, int type, unsigned long pts, int channel);
  // Time of the oldest companion video packet, else now.
  void GetZUNATimestamp(timeval& time);

  // The writer's view of the streams; null before Init or without encoder.
  void GetVCodecInfo(__video_codec_type*& info, int channel = 0);
  void GetACodecInfo(__audio_codec_type*& info);

  void SetRecStatus(bool recording) { mRecording.store(recording); }
  bool GetRecStatus() const { return mRecording.load(); }
  // The next normal front put runs the failure path once.
  void SetTest() { mTest.store(true); }
  // Whether a camera frame arrived (audio is kept from then on).
  bool AVSync() const { return mAvStart.load(); }
  // The live sub-stream on or off.
  void SetOnvifStream(bool on);

  // Empties the normal and companion queues; unless keepPreEvent, the
  // pre-event queues too, and counts the full flush: true when it is the
  // third (or later) within a minute of the first of its window ("Real
  // ERR"); one more than a minute after the window began opens a new one.
  bool FlushPacket(bool keepPreEvent);

  // A queue itself (tests, benchmarks).
  QPacketBuffer& Queue(PacketQueue queue) { return mQueues[queue]; }
  // Camera frames of a channel waiting for (or in) the encoder: a frame
  // leaves its ring only once encoded, and a full ring drops new frames.
  int PendingFrames(int channel);

 private:
  // The capture second a stream started in; frames of it are dropped.
  struct FirstSecond {
    bool seen = false;
    time_t second = 0;
  };
  // Frames counted in the current capture second.
  struct SecondCount {
    time_t second = 0;
    int frames = 0;
  };

  bool VOpen2();
  void VClose();
  bool AOpen();
  void AClose();
  bool OpenMicDevice();
  void CloseMicDevice();
  void StartCollector();
  void StopCollector();
  void SCollector();

  void Wake();
  bool WaitForInput();
  void EncodeVideo(int channel);
  void EncodeAudio();
  // Whether `frame` belongs to the partial second the stream started in.
  static bool InFirstSecond(FirstSecond& first, const timeval& time);
  // Counts a frame in its second; true when it begins a new one.
  bool CheckTimeBuffer(int channel, time_t second);
  QPacketPtr VEncodeFrame2(int channel, __vbuffer_type* frame, bool* key);
  QPacketPtr AEncodeFrame(__vbuffer_type* block);
  void SEncodeFrame(timeval& last, QPacket* video);
  void QueueVideo(int channel, QPacketPtr packet);
  void QueueAudio(QPacketPtr packet);
  void Put(PacketQueue queue, QPacketPtr packet);
  void OnPutFailed(PacketQueue queue, int size);
  void Trim(std::initializer_list<PacketQueue> queues, int seconds);
  int PreEventSeconds() const;
  QPacketBuffer* QueueOf(int kind, AVMediaType type, int channel);

  const Clock& mClock;

  // The recorder's callbacks (mNotifyMutex).
  std::mutex mNotifyMutex;
  std::function<void()> mNorNotify;
  std::function<void()> mErrorNotify;
  std::function<bool(bool)> mResetNotify;

  std::array<std::unique_ptr<__video_codec_type>, kChannels> mVideoInfo;
  std::unique_ptr<__audio_codec_type> mAudioInfo;
  std::unique_ptr<RecordRBuffer> mAudioRing;
  std::atomic<bool> mAvStart{false};
  std::array<std::unique_ptr<RecordRBuffer>, kChannels> mVideoRing;
  std::array<QPacketBuffer, PACKET_QUEUES> mQueues;
  std::array<H264UnitEncoder, kChannels> mEncoder{H264UnitEncoder("codec_manager.cxx"),
                                                  H264UnitEncoder("codec_manager.cxx")};
  std::array<SecondCount, kChannels> mSeconds{};
  __recorder_type mSpec{};
  IonBuffer mFrameBuffer;  // each video unit is assembled here

  // Rings and encoders against the intakes (SetFrame, the capture
  // callback) while they are made or ended.
  std::shared_mutex mIntakeMutex;
  // The loop's wake-up.
  std::mutex mWakeMutex;
  std::condition_variable mWake;
  bool mInput = false;  // mWakeMutex
  // The subtitle text and its collector.
  C11Mutex<std::mutex> mSubtitleMutex;
  std::string mSubtitle;  // mSubtitleMutex
  std::thread mCollector;
  std::mutex mCollectorMutex;
  std::condition_variable mCollectorWake;
  bool mCollectorStop = false;  // mCollectorMutex

  // Settings read at construction.
  uint8_t mSnapshotOption = 0;
  bool mVoiceRecording = false;
  bool mClipOsd = false;
  bool mVss = false;  // read at Init: the model's sub-stream and audio feed

  std::atomic<bool> mRecording{false};
  std::atomic<bool> mTest{false};

  // The window of full flushes (mFlushMutex).
  std::mutex mFlushMutex;
  bool mFlushWindowOpen = false;
  Clock::SteadyTime mFlushWindowStart{};
  int mFlushes = 0;

  // Owned by the thread.
  std::array<FirstSecond, kChannels> mVideoFirst{};
  FirstSecond mAudioFirst;
  timeval mLastSubtitle{};
  int64_t mAudioPts = 0;

  SDL_AudioDeviceID mMic = 0;
  bool mInitialised = false;
  bool mSubBufStarted = false;
  std::atomic<bool> mNoEncoderLogged[kChannels] = {};
  std::atomic<bool> mNoAudioLogged{false};
  std::atomic<bool> mBlockSizeLogged{false};
};

#endif  // MAIN_KORA_RECORD_CODEC_MANAGER_H_
