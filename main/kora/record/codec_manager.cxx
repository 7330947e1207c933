/*
 * Runs the encode stage between capture and the MP4 writer. Camera threads and SDL's capture
 * callback copy raw frames and 2048-byte microphone blocks into rings under a shared intake lock.
 * The manager's own thread takes one frame per channel and one audio block per pass, encodes them
 * with the H.264 unit encoders and an FFmpeg AAC encoder, and puts each packet, as copies, into
 * several QPacketBuffer queues. Init runs once before the thread starts, and OnDestroy stops the
 * producers before it frees what they write into. A refused put flushes the queues and, through
 * the recorder's callbacks, can end in a failure report after three full flushes within a minute.
 */
#include "main/kora/record/codec_manager.h"

#include <cstring>
#include <utility>

#include "main/kora/base/device_debug.h"
#include "main/kora/base/error_line.h"
#include "main/kora/camera/v4l2_buf.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/neighbours.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/system/device_runner.h"
#include "platform/platform_clock.h"

// Namespace-scope definitions of the class's constexpr members, which pre-C++17 rules require once
// such a member is bound to a reference, as wait_for's duration parameter does.
constexpr std::chrono::milliseconds CodecManager::kCollectorPeriod;
constexpr int64_t CodecManager::kAacBitRate;
constexpr int64_t CodecManager::kNativeAacMaxBitRate;
constexpr std::chrono::seconds CodecManager::kFlushWindow;

namespace {

constexpr char kSource[] = "codec_manager.cxx";
// The longest wait in WaitForInput, so the loop polls its rings at least every 5 ms even when
// nothing wakes it.
constexpr std::chrono::milliseconds kLoopWait{5};

// The queue a refused put names in its log line.
struct PutFailureLine {
  CodecManager::PacketQueue queue;
  const char* name;
  bool withSize;
};
// OnPutFailed scans this table for the refused queue, and withSize appends the size measured after
// the put, e.g. "(75)". The companion queues have no row; they are filled outside Put and never
// reach OnPutFailed.
constexpr PutFailureLine kPutFailureLines[] = {
    {CodecManager::PRE_DSM_VIDEO, "PRE FRONT VIDEO", true},
    {CodecManager::PRE_EVT_FRONT_VIDEO, "PRE FRONT VIDEO", true},
    {CodecManager::PRE_EVT_REAR_VIDEO, "PRE EVT REAR VIDEO", true},
    {CodecManager::NOR_FRONT_VIDEO, "NOR FRONT VIDEO", false},
    {CodecManager::NOR_REAR_VIDEO, "NOR REAR VIDEO", false},
    {CodecManager::PRE_DSM_AUDIO, "PRE AUDIO", false},
    {CodecManager::PRE_EVT_AUDIO, "PRE AUDIO", false},
    {CodecManager::NOR_AUDIO, "NOR AUDIO", false},
};

// False when the SharedManager singleton or its memory is absent, so in that case the callers'
// sub-stream feeds still run.
bool SmartPhoneConnected() {
  SharedManager* shared = Singleton<SharedManager>::Peek();
  SharedData* board = shared != nullptr ? shared->GetMemory() : nullptr;
  return board != nullptr && board->GetSmartPhoneConnected();
}

// The AAC encoder: "libfdk_aac" when it takes planar float, else FFmpeg's
// own "aac".
const AVCodec* FindAacEncoder() {
  // Walks the encoder's format list up to AV_SAMPLE_FMT_NONE, because AOpen sets the context to
  // planar float and avcodec_open2 would refuse a format the encoder lacks.
  const AVCodec* fdk = avcodec_find_encoder_by_name("libfdk_aac");
  if (fdk != nullptr && fdk->sample_fmts != nullptr) {
    for (const AVSampleFormat* format = fdk->sample_fmts; *format != AV_SAMPLE_FMT_NONE; ++format) {
      if (*format == AV_SAMPLE_FMT_FLTP) return fdk;
    }
  }
  // exchange makes the fallback message print once per process, even with concurrent callers.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    DeviceDebug::Print(DeviceDebug::White, "libfdk_aac not available: FFmpeg's aac encoder%s\n", "");
  }
  return avcodec_find_encoder_by_name("aac");
}

}  // namespace

CodecManager::CodecManager() : CodecManager(Clock::System()) {}

// Without a ConfigManager the snapshot, voice and OSD settings keep their defaults (0 and false).
// TrevoOpen here is matched by TrevoClose in OnDestroy, and both run only for snapshot option 1.
CodecManager::CodecManager(const Clock& clock) : mClock(clock) {
  if (ConfigManager* config = ConfigManager::Peek()) {
    const calib_conf* conf = config->GetCalibConf();
    mSnapshotOption = conf->Miscellaneous.Snapshot_option;
    mVoiceRecording = conf->DVR.VoiceRecording;
    mClipOsd = conf->Miscellaneous.vclip_osd;
  }
  OnCreate();
  if (mSnapshotOption == 1) Neighbours::Get().TrevoOpen();
}

CodecManager::~CodecManager() { OnDestroy(); }

int CodecManager::OnCreate() {
  SetClassname("CodecMTh");
  return 0;
}

// Callbacks are swapped under mNotifyMutex. Their users copy them under the same lock and call
// them outside it, so a callback may rebind itself without deadlock.
void CodecManager::SetNorNotify(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mNotifyMutex);
  mNorNotify = std::move(callback);
}

void CodecManager::SetErrorNotify(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(mNotifyMutex);
  mErrorNotify = std::move(callback);
}

void CodecManager::SetResetNotify(std::function<bool(bool)> callback) {
  std::lock_guard<std::mutex> lock(mNotifyMutex);
  mResetNotify = std::move(callback);
}

// --- Set-up and end -----------------------------------------------------------

bool CodecManager::Init(const __recorder_type* spec) {
  // mInitialised is set before any work, so a second call is refused even when the first one
  // failed.
  if (spec == nullptr || mInitialised) return false;
  mInitialised = true;
  std::unique_lock<std::shared_mutex> intake(mIntakeMutex);
  mSeconds = {};
  mSpec = *spec;
  // The count is clamped to 0..kChannels so that every per-channel array below is indexed in
  // range.
  if (mSpec.channels < 0) mSpec.channels = 0;
  if (mSpec.channels > kChannels) mSpec.channels = kChannels;
  if (ConfigManager* config = ConfigManager::Peek()) mVss = config->IsVSS();

  for (int channel = 0; channel < mSpec.channels; ++channel) {
    const __recorder_channel_type& c = mSpec.channel[channel];
    // Each slot holds 1.5 bytes per input pixel: 1280x720 gives 1382400 bytes. The limit keeps the
    // 15 slots within 32 bits. A zero or oversized slot leaves the channel without a ring, and
    // SetFrame then drops that channel's frames.
    const uint64_t slot = static_cast<uint64_t>(c.inWidth) * c.inHeight * 3 / 2;
    if (slot > 0 && slot <= UINT32_MAX / kVideoSlots) {
      mVideoRing[channel] = std::make_unique<RecordRBuffer>(kVideoSlots, static_cast<unsigned>(slot));
    }
    // The info is made even without a ring, because VOpen2 dereferences it for every channel below
    // mSpec.channels.
    auto info = std::make_unique<__video_codec_type>();
    info->inWidth = c.inWidth;
    info->inHeight = c.inHeight;
    info->outWidth = c.outWidth;
    info->outHeight = c.outHeight;
    info->timeBaseNum = c.timeBaseNum;
    info->frameRate = c.frameRate;
    mVideoInfo[channel] = std::move(info);
  }
  mAudioRing = std::make_unique<RecordRBuffer>(kAudioSlots, kAudioBlockBytes);

  DeviceRunner mixer;
  mixer.Run("amixer sset 'Headphone',0 on");
  mixer.Run("amixer sset 'Left Input Mixer MIC1 Boost',0 on");
  // SDL holds its device lock while it calls the capture callback, which
  // takes the intake lock: the device is opened with the intake lock free,
  // so the two are never taken in the other order.
  intake.unlock();
  OpenMicDevice();
  intake.lock();

  // Only channel 0's ring is given the in and out resolutions.
  if (mVideoRing[0] != nullptr) {
    const __recorder_channel_type& c = mSpec.channel[0];
    mVideoRing[0]->SetResolution(static_cast<int>(c.inWidth), static_cast<int>(c.inHeight),
                                 static_cast<int>(c.outWidth), static_cast<int>(c.outHeight));
  }
  // Init returns video || audio, so a manager with only one working encoder still runs.
  const bool video = VOpen2();
  if (!video) {
    KORA_ERROR_LINE(kSource, "cedrus264 codec open failure");
    // No encoder takes the frames: the rings go (and their memory with them).
    for (auto& ring : mVideoRing) ring.reset();
  }
  const bool audio = AOpen();
  if (!audio) KORA_ERROR_LINE(kSource, "libfdk_aac codec open failure");

  StartCollector();
  // A failed allocation is only logged, and Init goes on.
  if (!mFrameBuffer.Allocate(kFrameBufferBytes)) {
    KORA_ERROR_LINE(kSource, "frame buffer of %u bytes not allocated", kFrameBufferBytes);
  }
  intake.unlock();
  // Set so that OnDestroy calls SubBufManagerDelete only when Init got this far.
  mSubBufStarted = true;
  Neighbours::Get().SubBufManagerInit();
  return video || audio;
}

bool CodecManager::VOpen2() {
  for (int channel = 0; channel < mSpec.channels; ++channel) {
    const __recorder_channel_type& c = mSpec.channel[channel];
    __video_codec_type& info = *mVideoInfo[channel];
    // The old header is cleared first, so a failed open leaves headerLength at 0.
    info.header.reset();
    info.headerLength = 0;
    const H264UnitEncoder::Settings settings{c.inWidth,
                                             c.inHeight,
                                             c.outWidth,
                                             c.outHeight,
                                             static_cast<int>(c.frameRate),
                                             static_cast<int>(c.bitRate),
                                             static_cast<int>(c.frameRate)};
    // One failing channel closes every encoder, including those opened earlier in this loop, and
    // the whole video side counts as failed.
    if (!mEncoder[channel].Open(settings)) {
      VClose();
      return false;
    }
    // The stream header is copied into manager-owned memory, where the writer reads it through
    // GetVCodecInfo.
    info.header = std::make_unique<uint8_t[]>(mEncoder[channel].headerLength());
    std::memcpy(info.header.get(), mEncoder[channel].header(), mEncoder[channel].headerLength());
    info.headerLength = mEncoder[channel].headerLength();
    DeviceDebug::Print(DeviceDebug::White, "[ENC] ch %d %ux%u -> %ux%u %u fps %u bit/s%s\n", channel, c.inWidth,
                       c.inHeight, c.outWidth, c.outHeight, c.frameRate, c.bitRate, "");
  }
  // With zero channels the loop does nothing and video is reported as failed.
  if (mSpec.channels == 0) return false;
  VeSetSpeed(320);
  return true;
}

void CodecManager::VClose() {
  for (H264UnitEncoder& encoder : mEncoder) encoder.Close();
}

bool CodecManager::AOpen() {
  const AVCodec* codec = FindAacEncoder();
  auto info = std::make_unique<__audio_codec_type>();
  // No encoder found means no context, and AOpen returns false.
  info->context = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
  if (info->context == nullptr) {
    KORA_ERROR_LINE(kSource, "could not allocate audio codec context");
    return false;
  }
  AVCodecContext* context = info->context;
  context->codec_id = AV_CODEC_ID_AAC;
  context->codec_type = AVMEDIA_TYPE_AUDIO;
  context->sample_rate = kAudioRate;
  av_channel_layout_default(&context->ch_layout, 1);
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->time_base = AVRational{1, kAudioRate};
  context->frame_size = 1024;
  // With the global-header flag the encoder puts its stream configuration in the context's
  // extradata, which the writer reaches through GetACodecInfo.
  context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // Picks the bit rate: 132300 bit/s for FFmpeg's own aac, 192000 for libfdk_aac.
  const bool native = std::strcmp(codec->name, "aac") == 0;
  context->bit_rate = AacBitRate(native);
  context->profile = FF_PROFILE_AAC_LOW;
  context->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
  // On failure `info` goes out of scope, and its destructor frees the context.
  if (avcodec_open2(context, codec, nullptr) < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "libfdk_aac open failure\n%s\n", "");
    return false;
  }
  // The frame gets buffers for 1024 planar-float mono samples; if any step fails it is freed, and
  // AOpen returns false.
  info->frame = av_frame_alloc();
  if (info->frame != nullptr) {
    info->frame->nb_samples = context->frame_size;
    info->frame->format = context->sample_fmt;
    info->frame->sample_rate = context->sample_rate;
    if (av_channel_layout_copy(&info->frame->ch_layout, &context->ch_layout) < 0 ||
        av_frame_get_buffer(info->frame, 0) < 0) {
      av_frame_free(&info->frame);
    }
  }
  if (info->frame == nullptr) return false;  // the context goes with info
  info->frame->pts = 0;
  // 1024 samples × 2 bytes × 1 channel = 2048, equal to kAudioBlockBytes, so AEncodeFrame converts
  // exactly one captured block.
  info->frameBytes = av_samples_get_buffer_size(nullptr, 1, context->frame_size, AV_SAMPLE_FMT_S16, 0);
  mAudioPts = 0;
  mAudioInfo = std::move(info);
  return true;
}

void CodecManager::AClose() {
  if (mAudioInfo == nullptr) return;
  // Drain what the encoder still holds; nobody takes it any more.
  AVCodecContext* context = mAudioInfo->context;
  // Sending a null frame puts the encoder into draining. The loop then pulls packets until receive
  // returns non-zero and discards each one.
  if (avcodec_send_frame(context, nullptr) == 0) {
    AVPacket* packet = av_packet_alloc();
    while (packet != nullptr && avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
    av_packet_free(&packet);
  }
  mAudioInfo.reset();
}

bool CodecManager::OpenMicDevice() {
  // The SDL audio subsystem must already be initialised by someone else; otherwise no microphone
  // opens and the audio intake stays idle.
  if (SDL_WasInit(SDL_INIT_AUDIO) == 0) {
    KORA_ERROR_LINE(kSource, "SDL_INIT_AUDIO not initialized");
    return false;
  }
  SDL_AudioSpec want{};
  want.freq = kAudioRate;
  want.format = AUDIO_S16LSB;
  want.channels = 1;
  want.samples = 1024;
  want.callback = &CodecManager::AudioCallback;
  want.userdata = this;
  SDL_AudioSpec have{};
  // Opens capture device 0. With allowed_changes 0, SDL converts to the requested 22050 Hz S16
  // mono in 1024-sample buffers, which is why AudioCallback expects 2048 bytes; `have` is not
  // read.
  mMic = SDL_OpenAudioDevice(SDL_GetAudioDeviceName(0, 1), 1, &want, &have, 0);
  if (mMic == 0) {
    SDL_LogError(SDL_LOG_CATEGORY_APPLICATION, "Couldn't open an audio device for capture: %s!\n", SDL_GetError());
    return false;
  }
  SDL_PauseAudioDevice(mMic, 0);
  return true;
}

void CodecManager::CloseMicDevice() {
  if (mMic == 0) return;
  // Pausing first stops further callbacks before the device is closed.
  SDL_PauseAudioDevice(mMic, 1);
  SDL_CloseAudioDevice(mMic);  // waits for the capture callback to return
  mMic = 0;
}

void CodecManager::StartCollector() {
  {
    std::lock_guard<std::mutex> lock(mCollectorMutex);
    // The flag is cleared under the mutex before the thread starts, so a stop from an earlier run
    // does not end the new thread at once.
    mCollectorStop = false;
  }
  mCollector = std::thread(&CodecManager::SCollector, this);
}

void CodecManager::StopCollector() {
  {
    std::lock_guard<std::mutex> lock(mCollectorMutex);
    mCollectorStop = true;
  }
  mCollectorWake.notify_all();
  // The join waits at most for the SubtitleCollectorBuild call in progress.
  if (mCollector.joinable()) mCollector.join();
}

void CodecManager::SCollector() {
  std::unique_lock<std::mutex> lock(mCollectorMutex);
  while (!mCollectorStop) {
    // The text is built without holding the collector mutex, so StopCollector is never blocked
    // behind it. The swap under mSubtitleMutex means SEncodeFrame never sees a half-built string.
    lock.unlock();
    std::string text;
    Neighbours::Get().SubtitleCollectorBuild(text);
    {
      std::lock_guard<C11Mutex<std::mutex>> subtitle(mSubtitleMutex);
      mSubtitle.swap(text);
    }
    lock.lock();
    // The predicate makes a stop set before this wait end the loop at once and ignores spurious
    // wakeups.
    mCollectorWake.wait_for(lock, kCollectorPeriod, [this] { return mCollectorStop; });
  }
}

void CodecManager::Stop() {
  ThreadStop();
  // Wake makes WaitForInput return at once instead of after its 5 ms wait.
  Wake();
}

void CodecManager::OnDestroy() {
  // The producers end first: the collector, then the microphone (closing waits for the callback),
  // then the encode thread. Only after that does the exclusive intake lock free the encoders and
  // rings; a SetFrame that still holds the shared lock finishes first.
  StopCollector();
  CloseMicDevice();
  Stop();
  if (IsRunning()) StopUntilExit();
  if (mSubBufStarted) {
    mSubBufStarted = false;
    Neighbours::Get().SubBufManagerDelete();
  }
  {
    std::unique_lock<std::shared_mutex> intake(mIntakeMutex);
    VClose();
    AClose();
    for (auto& ring : mVideoRing) ring.reset();
    mAudioRing.reset();
    for (auto& info : mVideoInfo) info.reset();
  }
  // true empties the normal and companion queues, keeps the pre-event ones, and leaves the flush
  // window uncounted.
  FlushPacket(true);
  mFrameBuffer.Free();
  if (mSnapshotOption == 1) {
    // Reset so that TrevoClose runs at most once.
    mSnapshotOption = 0;
    Neighbours::Get().TrevoClose();
  }
}

// --- Intakes ------------------------------------------------------------------

void CodecManager::Wake() {
  {
    std::lock_guard<std::mutex> lock(mWakeMutex);
    // Set under the mutex so the predicate in WaitForInput cannot miss a notify that comes between
    // its check and its wait.
    mInput = true;
  }
  mWake.notify_one();
}

void CodecManager::SetFrame(void* frame, int channel) {
  const auto* buffer = static_cast<const V4L2BUF_t*>(frame);
  if (buffer == nullptr || channel < 0 || channel >= kChannels || !IsRunning() || IsStopping()) return;
  std::shared_lock<std::shared_mutex> intake(mIntakeMutex);
  RecordRBuffer* ring = mVideoRing[channel].get();
  if (ring == nullptr || !mEncoder[channel].IsOpen()) {
    // Logged once per channel and only after Init, so frames that arrive before Init are dropped
    // silently.
    if (mInitialised && !mNoEncoderLogged[channel].exchange(true)) {
      KORA_ERROR_LINE(kSource, "ch %d has no encoder: its frames are dropped", channel);
    }
    return;
  }
  if (buffer->vir_y == nullptr) return;
  // The first stored frame opens the audio intake in AudioCallback, so audio is kept only from the
  // first video frame on.
  mAvStart.store(true);
  ring->Put(buffer->vir_y, timeval{static_cast<time_t>(buffer->tv_sec), static_cast<suseconds_t>(buffer->tv_usec)});
  intake.unlock();
  Wake();
}

int CodecManager::PendingFrames(int channel) {
  if (channel < 0 || channel >= kChannels) return 0;
  std::shared_lock<std::shared_mutex> intake(mIntakeMutex);
  RecordRBuffer* ring = mVideoRing[channel].get();
  return ring != nullptr ? ring->Size() : 0;
}

void CodecManager::AudioCallback(void* self, uint8_t* data, int len) {
  auto* manager = static_cast<CodecManager*>(self);
  // Blocks are dropped before the thread runs and before the first camera frame arrives.
  if (manager == nullptr || !manager->IsRunning() || !manager->mAvStart.load()) return;
  // Only full 2048-byte blocks are kept; the first block of a wrong size is logged once.
  if (len != kAudioBlockBytes) {
    if (!manager->mBlockSizeLogged.exchange(true)) {
      KORA_ERROR_LINE(kSource, "capture block of %d bytes dropped (%d expected)", len, kAudioBlockBytes);
    }
    return;
  }
  // The block is stamped with the wall clock when the callback runs.
  manager->PutAudioRbuffer(data, PlatformClock::WallNow());
}

void CodecManager::PutAudioRbuffer(const uint8_t* data, const timeval& time) {
  // The shared lock keeps the ring and mAudioInfo alive during the put. This runs in SDL's thread
  // under its device lock, which is the order Init avoids reversing.
  std::shared_lock<std::shared_mutex> intake(mIntakeMutex);
  if (mAudioRing == nullptr || data == nullptr) return;
  if (mAudioInfo == nullptr) {
    if (mInitialised && !mNoAudioLogged.exchange(true)) {
      KORA_ERROR_LINE(kSource, "no audio encoder: microphone blocks are dropped");
    }
    return;
  }
  mAudioRing->Put(data, time);
  intake.unlock();
  Wake();
}

// --- The encode loop ------------------------------------------------------------

bool CodecManager::WaitForInput() {
  std::unique_lock<std::mutex> lock(mWakeMutex);
  // The wait ends after 5 ms at most; mInput is cleared whether the loop was woken or timed out,
  // and false is returned only when stopping.
  mWake.wait_for(lock, kLoopWait, [this] { return mInput || IsStopping(); });
  mInput = false;
  return !IsStopping();
}

void CodecManager::Run() {
  while (!IsStopping()) {
    if (!WaitForInput()) break;
    // Each pass takes at most one frame per channel and one audio block. A timeout still runs a
    // pass, so a backlog drains one item per stream per pass, and several Wake calls between
    // passes collapse into one flag.
    for (int channel = 0; channel < mSpec.channels; ++channel) EncodeVideo(channel);
    EncodeAudio();
  }
}

// A stream first seen at 100.7 s records second 100 and drops that frame. A frame at 100.9 s is
// dropped too, and one at 101.0 s is kept, so encoding begins on the first whole second.
bool CodecManager::InFirstSecond(FirstSecond& first, const timeval& time) {
  if (!first.seen) {
    first.seen = true;
    first.second = time.tv_sec;
    return true;
  }
  return time.tv_sec == first.second;
}

bool CodecManager::CheckTimeBuffer(int channel, time_t second) {
  // Per channel: frames at 101.0, 101.03 and 101.06 s give true, false, false, with frames
  // counting 1, 2, 3.
  SecondCount& count = mSeconds[channel];
  if (count.second != second) {
    count.second = second;
    count.frames = 1;
    return true;
  }
  ++count.frames;
  return false;
}

void CodecManager::EncodeVideo(int channel) {
  RecordRBuffer* ring = mVideoRing[channel].get();
  __vbuffer_type* entry = ring != nullptr ? ring->Get() : nullptr;
  if (entry == nullptr) return;
  // The encoder gets a local copy of the entry, while the ring keeps the slot until Pop.
  __vbuffer_type frame = *entry;
  if (InFirstSecond(mVideoFirst[channel], frame.time)) {
    ring->Pop();
    return;
  }
  // A key frame is requested for the first frame of each capture second; VEncodeFrame2 replaces
  // the flag with whether the encoder actually made one.
  bool key = CheckTimeBuffer(channel, frame.time.tv_sec);
  QPacketPtr packet = VEncodeFrame2(channel, &frame, &key);
  ring->Pop();  // the slot is read only now
  // A frame that produced no packet has still been popped, so it is lost and not retried.
  if (packet != nullptr) QueueVideo(channel, std::move(packet));
}

void CodecManager::EncodeAudio() {
  __vbuffer_type* entry = mAudioRing != nullptr ? mAudioRing->Get() : nullptr;
  if (entry == nullptr) return;
  __vbuffer_type block = *entry;
  QPacketPtr packet;
  // Blocks from the first second are popped without encoding and do not advance the pts.
  if (!InFirstSecond(mAudioFirst, block.time)) packet = AEncodeFrame(&block);
  mAudioRing->Pop();
  if (packet != nullptr) QueueAudio(std::move(packet));
}

QPacketPtr CodecManager::VEncodeFrame2(int channel, __vbuffer_type* frame, bool* key) {
  if (frame == nullptr) return nullptr;
  uint8_t* assembled = mFrameBuffer.virt();
  bool isKey = false;
  // The output is assembled into the single mFrameBuffer, over the previous frame's bytes.
  const size_t total = mEncoder[channel].Encode(*frame, *key, assembled, mFrameBuffer.length(), &isKey);
  if (total == 0) return nullptr;

  *key = isKey;
  const int size = static_cast<int>(total);
  // Only channel 0 goes to the sub-stream, and only on VSS models while no phone is connected.
  if (channel == 0 && mVss && !SmartPhoneConnected()) {
    Neighbours::Get().SubBufManagerSendOnvifFrame(assembled, size, isKey);
  }
  return QPacket::FromBytes(assembled, size, isKey, frame->time, channel);
}

QPacketPtr CodecManager::AEncodeFrame(__vbuffer_type* block) {
  if (mAudioInfo == nullptr || block == nullptr || block->virt == nullptr) return nullptr;
  AVCodecContext* context = mAudioInfo->context;
  AVFrame* frame = mAudioInfo->frame;
  // If the encoder still references the frame's buffers, FFmpeg gives the frame fresh ones before
  // they are overwritten.
  if (av_frame_make_writable(frame) < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "fill_audio_frame failure\n%s\n", "");
    return nullptr;
  }
  // The block's 16-bit samples as the encoder's planar float.
  auto* samples = reinterpret_cast<float*>(frame->data[0]);
  const int count = mAudioInfo->frameBytes / 2;
  for (int i = 0; i < count; ++i) {
    // Little-endian bytes 0x00,0x80 make 0x8000 = -32768, which becomes -1.0f; bytes 0xFF,0x7F
    // make 32767, which becomes about 0.99997f.
    const int16_t sample = static_cast<int16_t>(block->virt[2 * i] | (block->virt[2 * i + 1] << 8));
    samples[i] = static_cast<float>(sample) / 32768.0f;
  }
  frame->pts = mAudioPts;
  const int sent = avcodec_send_frame(context, frame);
  if (sent < 0) {
    DeviceDebug::Print(DeviceDebug::Red, "audio encode failure: %d\n%s\n", sent, "");
    return nullptr;
  }
  // pts advances only after an accepted send: 0, 1024, 2048… in units of 1/22050 s, so each block
  // spans about 46.4 ms.
  mAudioPts += frame->nb_samples;

  auto packet = std::make_shared<QPacket>();
  // Any non-zero receive returns no packet for this block, although the pts has already moved on.
  if (packet->packet == nullptr || avcodec_receive_packet(context, packet->packet) != 0) return nullptr;
  packet->packet->flags |= AV_PKT_FLAG_KEY;
  packet->time = block->time;
  packet->channel = 0;
  AVPacket* encoded = packet->packet;
  // Encoded audio also goes to the snapshot writer (option 1 with voice recording on) and, on VSS
  // models with no phone connected, to the sub-stream.
  if (mSnapshotOption == 1 && mVoiceRecording) Neighbours::Get().TrevoAwrite(encoded->data, encoded->size, block->time);
  if (mVss && !SmartPhoneConnected()) Neighbours::Get().SubBufManagerSendOnvifaFrame(encoded->data, encoded->size);
  return packet;
}

void CodecManager::SEncodeFrame(timeval& last, QPacket* video) {
  const long elapsed = CaptureSpanMs(last, video->time);
  // Restarts the reference without attaching a subtitle.
  if (elapsed < 0) {  // the clock was set back
    last = video->time;
    return;
  }
  // With last at 10.000 s, a packet at 10.050 s gives 50 ms and gets nothing. One at 10.100 s
  // gives 100 ms, gets the text, and becomes the new last. Since last starts at zero, the first
  // packet gets a subtitle.
  if (elapsed < kSubtitleEveryMs) return;
  {
    std::lock_guard<C11Mutex<std::mutex>> lock(mSubtitleMutex);
    // An empty text attaches nothing but still moves `last`.
    if (!mSubtitle.empty()) video->SetExtra(mSubtitle.data(), static_cast<uint32_t>(mSubtitle.size()));
  }
  last = video->time;
}

// --- Queues ---------------------------------------------------------------------

int CodecManager::PreEventSeconds() const {
  ConfigManager* config = ConfigManager::Peek();
  // 15 s when no configuration exists.
  return config != nullptr ? config->GetCalibConf()->DVR.RecordPreTime : 15;
}

void CodecManager::Trim(std::initializer_list<PacketQueue> queues, int seconds) {
  for (PacketQueue queue : queues) mQueues[queue].Check(seconds);
}

void CodecManager::QueueVideo(int channel, QPacketPtr packet) {
  // Trimming happens only while not recording; while recording, the recorder drains the queues
  // itself.
  const bool recording = GetRecStatus();
  if (channel == 0) {
    if (!recording) {
      Trim({NOR_FRONT_VIDEO}, kNormalSeconds);
      // Trims run before the put, so a queue holds its window plus the new packet.
      Trim({PRE_EVT_FRONT_VIDEO, PRE_DSM_VIDEO}, PreEventSeconds());
    }
    SEncodeFrame(mLastSubtitle, packet.get());
    packet->queued = mClock.SteadyNow();
    // A copy can come back null, and Put skips it; the original goes last, into the normal queue.
    Put(PRE_DSM_VIDEO, packet->Copy());
    Put(PRE_EVT_FRONT_VIDEO, packet->Copy());
    Put(NOR_FRONT_VIDEO, std::move(packet));
  } else {
    if (!recording) {
      Trim({NOR_REAR_VIDEO}, kNormalSeconds);
      Trim({PRE_EVT_REAR_VIDEO}, PreEventSeconds());
    }
    packet->queued = mClock.SteadyNow();
    Put(PRE_EVT_REAR_VIDEO, packet->Copy());
    Put(NOR_REAR_VIDEO, std::move(packet));
  }
  // Copied under the lock and called outside it, so the callback may rebind itself.
  std::function<void()> notify;
  {
    std::lock_guard<std::mutex> lock(mNotifyMutex);
    notify = mNorNotify;
  }
  if (notify) notify();
}

void CodecManager::QueueAudio(QPacketPtr packet) {
  if (!GetRecStatus()) {
    Trim({NOR_AUDIO}, kNormalSeconds);
    Trim({PRE_DSM_AUDIO, PRE_EVT_AUDIO}, PreEventSeconds());
  }
  packet->queued = mClock.SteadyNow();
  Put(PRE_DSM_AUDIO, packet->Copy());
  Put(PRE_EVT_AUDIO, packet->Copy());
  Put(NOR_AUDIO, std::move(packet));
}

void CodecManager::Put(PacketQueue queue, QPacketPtr packet) {
  if (packet == nullptr) return;  // a copy without memory: this queue misses it
  QPacketBuffer& target = mQueues[queue];
  const bool taken = target.Put(std::move(packet));
  // Read after the put, so the logged size counts this packet when it was taken.
  const int size = target.Size();
  bool test = false;
  // Only the normal front queue consumes mTest, and exchange makes one SetTest run the failure
  // path once.
  if (queue == NOR_FRONT_VIDEO && mTest.exchange(false)) {
    DeviceDebug::Print(DeviceDebug::White, "Set TEST FALSE%s\n", "");
    test = true;
  }
  if (!taken || test) OnPutFailed(queue, size);
}

void CodecManager::OnPutFailed(PacketQueue queue, int size) {
  std::function<void()> error;
  std::function<bool(bool)> reset;
  {
    std::lock_guard<std::mutex> lock(mNotifyMutex);
    error = mErrorNotify;
    reset = mResetNotify;
  }
  // Without an error callback nothing happens: no flush and no log line.
  if (!error) return;
  // A full flush; `repeated` is true for the third or a later flush within a minute.
  const bool repeated = FlushPacket(false);
  for (const PutFailureLine& line : kPutFailureLines) {
    if (line.queue != queue) continue;
    const std::string count = line.withSize ? "(" + std::to_string(size) + ")" : std::string();
    KORA_ERROR_LINE(kSource, "[RECORD ERROR] %s BUFFER PUT ERROR!!%s", line.name, count.c_str());
  }
  // The reset callback decides whether the error callback fires; without one, the error callback
  // is never called.
  if (reset && reset(repeated)) error();
}

bool CodecManager::FlushPacket(bool keepPreEvent) {
  for (PacketQueue queue : {NOR_FRONT_VIDEO, NOR_AUDIO, ZUNA_VIDEO, ZUNA_AUDIO, NOR_REAR_VIDEO}) {
    mQueues[queue].Flush();
  }
  if (keepPreEvent) return false;
  for (PacketQueue queue : {PRE_DSM_VIDEO, PRE_DSM_AUDIO, PRE_EVT_FRONT_VIDEO, PRE_EVT_AUDIO, PRE_EVT_REAR_VIDEO}) {
    mQueues[queue].Flush();
  }
  const Clock::SteadyTime now = mClock.SteadyNow();
  std::lock_guard<std::mutex> lock(mFlushMutex);
  // Full flushes at 0, 30 and 55 s count 1, 2, 3, and the third returns true. One at 61 s is more
  // than 60 s after the window start, so it opens a new window with count 1; exactly 60 s still
  // counts.
  if (mFlushWindowOpen && now - mFlushWindowStart <= kFlushWindow) {
    ++mFlushes;
  } else {
    mFlushWindowOpen = true;
    mFlushWindowStart = now;
    mFlushes = 1;
  }
  if (mFlushes < kFlushesReported) return false;
  DeviceDebug::Print(DeviceDebug::Red, "Real ERR%s\n", "");
  return true;
}

QPacketBuffer* CodecManager::QueueOf(int kind, AVMediaType type, int channel) {
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return nullptr;
  // Audio queues ignore the channel, but it must still be 0 or 1. A kind that is neither constant
  // selects the normal queues.
  if (channel != 0 && channel != 1) return nullptr;
  const bool video = type == AVMEDIA_TYPE_VIDEO;
  switch (kind) {
    case kReleasePreDsm:
      // The pre-event driver-monitoring queues exist only for channel 0.
      if (channel != 0) return nullptr;
      return &mQueues[video ? PRE_DSM_VIDEO : PRE_DSM_AUDIO];
    case kReleasePreEvent:
      return &mQueues[!video ? PRE_EVT_AUDIO : channel == 0 ? PRE_EVT_FRONT_VIDEO : PRE_EVT_REAR_VIDEO];
    default:
      return &mQueues[!video ? NOR_AUDIO : channel == 0 ? NOR_FRONT_VIDEO : NOR_REAR_VIDEO];
  }
}

bool CodecManager::GetNorFrame(AVMediaType type, QPacketPtr& packet, int channel) {
  // Kind 0 matches neither constant and so selects the normal queue.
  QPacketBuffer* queue = QueueOf(0, type, channel);
  // Cleared first, so the caller sees null whenever false is returned.
  packet = nullptr;
  return queue != nullptr && queue->Get(packet);
}

bool CodecManager::GetPreDsmFrame(AVMediaType type, QPacketPtr& packet, int channel) {
  QPacketBuffer* queue = QueueOf(kReleasePreDsm, type, channel);
  packet = nullptr;
  return queue != nullptr && queue->Get(packet);
}

bool CodecManager::GetPreEvtFrame(AVMediaType type, QPacketPtr& packet, int channel) {
  QPacketBuffer* queue = QueueOf(kReleasePreEvent, type, channel);
  packet = nullptr;
  return queue != nullptr && queue->Get(packet);
}

bool CodecManager::GetZUNAFrame(AVMediaType type, QPacketPtr& packet) {
  packet = nullptr;
  if (type == AVMEDIA_TYPE_VIDEO) return mQueues[ZUNA_VIDEO].Get(packet);
  if (type == AVMEDIA_TYPE_AUDIO) return mQueues[ZUNA_AUDIO].Get(packet);
  return false;
}

bool CodecManager::ReleaseFrame(int kind, AVMediaType type, int channel, const QPacketPtr& packet) {
  QPacketBuffer* queue = QueueOf(kind, type, channel);
  return queue != nullptr && queue->GetRelease(packet);
}

void CodecManager::GetNorPacketTimestamp(timeval& time) { mQueues[NOR_FRONT_VIDEO].GetPacketTimestamp(time); }
void CodecManager::GetNorRearPacketTimestamp(timeval& time) { mQueues[NOR_REAR_VIDEO].GetPacketTimestamp(time); }
void CodecManager::GetPrePacketTimestamp(timeval& time) { mQueues[PRE_DSM_VIDEO].GetPacketTimestamp(time); }
void CodecManager::GetPreEvtPacketTimestamp(timeval& time) { mQueues[PRE_EVT_FRONT_VIDEO].GetPacketTimestamp(time); }
void CodecManager::GetPreEvtRearPacketTimestamp(timeval& time) {
  mQueues[PRE_EVT_REAR_VIDEO].GetPacketTimestamp(time);
}

void CodecManager::NorOverQueueCheck() { Trim({NOR_FRONT_VIDEO, NOR_AUDIO, NOR_REAR_VIDEO}, kNormalSeconds); }
void CodecManager::EvtOverQueueCheck() {
  Trim({PRE_EVT_FRONT_VIDEO, PRE_EVT_AUDIO, PRE_EVT_REAR_VIDEO}, PreEventSeconds());
}
void CodecManager::DsmOverQueueCheck() { Trim({PRE_DSM_VIDEO, PRE_DSM_AUDIO}, PreEventSeconds()); }

void CodecManager::PutZUNAData(char* data, int size, int type, unsigned long pts, int channel) {
  // Only channel 0 is stored; a size of 0 is accepted.
  if (channel != 0 || data == nullptr || size < 0) return;
  // Types 0 and 1 are marked key; the packet is stamped with the wall clock on arrival, and pts
  // and dts both take the companion's pts.
  QPacketPtr packet = QPacket::FromBytes(data, size, type < 2, PlatformClock::WallNow(), channel);
  if (packet == nullptr) return;
  packet->packet->pts = static_cast<int64_t>(pts);
  packet->packet->dts = static_cast<int64_t>(pts);
  mQueues[type == 0 ? ZUNA_AUDIO : ZUNA_VIDEO].Put(std::move(packet));
}

void CodecManager::GetZUNATimestamp(timeval& time) {
  QPacketPtr head;
  // Get leaves the head packet queued; when the queue is empty, the time is now.
  time = mQueues[ZUNA_VIDEO].Get(head) ? head->time : PlatformClock::WallNow();
}

void CodecManager::GetVCodecInfo(__video_codec_type*& info, int channel) {
  // Null for a channel out of range, and for channels Init did not set up or whose info OnDestroy
  // freed.
  info = channel >= 0 && channel < kChannels ? mVideoInfo[channel].get() : nullptr;
}

// The pointer refers to manager-owned data, which OnDestroy frees.
void CodecManager::GetACodecInfo(__audio_codec_type*& info) { info = mAudioInfo.get(); }

void CodecManager::SetOnvifStream(bool on) { Neighbours::Get().SubBufManagerSetOnvifStream(on); }
