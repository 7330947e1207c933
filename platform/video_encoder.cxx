/*
 * Implements the C-style encoder calls as thin forwarders to a per-handle VideoEncoderEngine.
 * VideoEncCreate gets an engine from MakeEngine, which uses the registered factory or else libx264
 * for H.264. Every later call checks its pointers, and the buffer and encode calls also check the
 * handle's initialised flag, before handing the work to that engine. The initialised flag is the
 * only state this wrapper adds, and it also decides whether VideoEncDestroy must call UnInit. The
 * factory is shared process-wide under a mutex, and the speed is a lone atomic kept only for
 * VeGetSpeed.
 */
#include "platform/video_encoder.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/video_encoder_engine.h"
#include "platform/x264_encoder_engine.h"

// The handle behind the opaque VideoEncoder pointer; engine is never null, because VideoEncCreate
// returns null instead of building a handle without one.
struct VideoEncoder {
  std::unique_ptr<VideoEncoderEngine> engine;
  bool initialised = false;
};

namespace {

std::mutex gFactoryMutex;
VideoEncoderEngine::Factory gFactory;  // gFactoryMutex; empty: libx264
std::atomic<int> gSpeed{0};

// Copies the factory under the lock and calls it after the lock is released, so a factory that
// itself calls Register does not deadlock. Without a factory only H.264 gets an engine, and any
// other codec yields null.
std::unique_ptr<VideoEncoderEngine> MakeEngine(VENC_CODEC_TYPE codecType) {
  VideoEncoderEngine::Factory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryMutex);
    factory = gFactory;
  }
  if (factory) return factory(codecType);
  if (codecType != VENC_CODEC_H264) return nullptr;
  return std::make_unique<X264EncoderEngine>();
}

}  // namespace

VideoEncoderEngine::Factory VideoEncoderEngine::Register(Factory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  // The swap leaves the previous factory in the by-value argument, which is returned so a test can
  // put it back afterwards.
  std::swap(gFactory, factory);
  return factory;
}

VideoEncoder* VideoEncCreate(VENC_CODEC_TYPE codecType) {
  std::unique_ptr<VideoEncoderEngine> engine = MakeEngine(codecType);
  if (engine == nullptr) return nullptr;
  return new VideoEncoder{std::move(engine)};  // owned by the caller until VideoEncDestroy
}

void VideoEncDestroy(VideoEncoder* encoder) {
  if (encoder == nullptr) return;
  // UnInit runs only when Init succeeded and no VideoEncUnInit followed, so the engine is never
  // uninitialised twice from here.
  if (encoder->initialised) encoder->engine->UnInit();
  delete encoder;
}

int VideoEncInit(VideoEncoder* encoder, VencBaseConfig* config) {
  // A second Init on an initialised handle is refused rather than reopening the engine.
  if (encoder == nullptr || config == nullptr || encoder->initialised) return -1;
  if (encoder->engine->Init(*config) != 0) return -1;
  encoder->initialised = true;
  return 0;
}

int VideoEncUnInit(VideoEncoder* encoder) {
  if (encoder == nullptr || !encoder->initialised) return -1;
  // The flag drops before the engine call, so even a failing UnInit leaves the handle
  // uninitialised and VideoEncDestroy will not try again.
  encoder->initialised = false;
  return encoder->engine->UnInit();
}

int VideoEncSetParameter(VideoEncoder* encoder, VENC_INDEXTYPE index, void* data) {
  // Parameter calls do not need Init, since the H.264 record has to be set before it.
  if (encoder == nullptr || data == nullptr) return -1;
  return encoder->engine->SetParameter(index, data);
}

int VideoEncGetParameter(VideoEncoder* encoder, VENC_INDEXTYPE index, void* data) {
  if (encoder == nullptr || data == nullptr) return -1;
  return encoder->engine->GetParameter(index, data);
}

int FlushCacheAllocInputBuffer(VideoEncoder* encoder, VencInputBuffer* input) {
  if (encoder == nullptr || input == nullptr || !encoder->initialised) return -1;
  return encoder->engine->FlushCacheAllocInputBuffer(*input);
}

int AddOneInputBuffer(VideoEncoder* encoder, VencInputBuffer* input) {
  if (encoder == nullptr || input == nullptr || !encoder->initialised) return -1;
  return encoder->engine->AddOneInputBuffer(*input);
}

int VideoEncodeOneFrame(VideoEncoder* encoder) {
  if (encoder == nullptr || !encoder->initialised) return -1;
  return encoder->engine->EncodeOneFrame();
}

int AlreadyUsedInputBuffer(VideoEncoder* encoder, VencInputBuffer* input) {
  if (encoder == nullptr || input == nullptr || !encoder->initialised) return -1;
  return encoder->engine->AlreadyUsedInputBuffer(input);
}

int GetOneBitstreamFrame(VideoEncoder* encoder, VencOutputBuffer* output) {
  if (encoder == nullptr || output == nullptr || !encoder->initialised) return -1;
  return encoder->engine->GetOneBitstreamFrame(output);
}

int FreeOneBitStreamFrame(VideoEncoder* encoder, VencOutputBuffer* output) {
  if (encoder == nullptr || output == nullptr || !encoder->initialised) return -1;
  return encoder->engine->FreeOneBitStreamFrame(*output);
}

int VeSetSpeed(int speed) {
  gSpeed.store(speed);
  return 0;
}

int VeGetSpeed() { return gSpeed.load(); }
