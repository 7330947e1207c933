// Encoded packets for the MP4 writer's tests, made as the encode stage
// makes them: H.264 from the hardware encoder's stand-in (a key frame is the
// stream header followed by the unit), AAC from FFmpeg's encoder at
// 22050 Hz mono, each packet stamped with the capture time the test gives.
// A StreamSource hands the writer these encoders' descriptions.
#ifndef TESTS_MAIN_KORA_RECORD_RECORD_PACKETS_H_
#define TESTS_MAIN_KORA_RECORD_RECORD_PACKETS_H_

#include <sys/time.h>

#include <memory>
#include <string>
#include <vector>

#include "main/kora/record/codec_info.h"
#include "main/kora/record/qpacket.h"
#include "main/kora/record/record_encoder.h"
#include "platform/ion_registry.h"

struct VideoEncoder;

class VideoPackets {
 public:
  // Pictures of noise in squares of `grain` samples (1: every sample).
  VideoPackets(int width, int height, int bitRate = 1000000, int grain = 1);
  ~VideoPackets();
  VideoPackets(const VideoPackets&) = delete;
  VideoPackets& operator=(const VideoPackets&) = delete;

  bool ok() const { return mEncoder != nullptr; }
  const __video_codec_type& info() const { return mInfo; }
  // The encoder's stream header (SPS and PPS, Annex-B).
  std::string Header() const;
  // The next picture (noise, another stretch each time) encoded:
  // a key frame when `key`; null when the encoder failed.
  QPacketPtr Next(const timeval& time, bool key, int channel = 0);

 private:
  int mWidth;
  int mHeight;
  VideoEncoder* mEncoder = nullptr;
  std::shared_ptr<IonRegistry::Region> mPicture;
  std::vector<uint8_t> mNoise;  // twice a picture
  __video_codec_type mInfo;
  int mCount = 0;
};

class AudioPackets {
 public:
  AudioPackets();
  bool ok() const { return mInfo.context != nullptr && mInfo.frame != nullptr; }
  const __audio_codec_type& info() const { return mInfo; }
  // One block of 1024 samples of a tone encoded; the encoder's delay is
  // filled first, so every call gives a packet (null on failure).
  QPacketPtr Next(const timeval& time);

 private:
  bool Send();
  __audio_codec_type mInfo;
  int64_t mSamples = 0;
};

// Channel 0 and 1 video, and the sound, as the writer's stream source.
class TestStreams : public RecordEncoder::StreamSource {
 public:
  TestStreams(VideoPackets* front, VideoPackets* rear, AudioPackets* audio)
      : mVideo{front, rear}, mAudio(audio) {}
  const __video_codec_type* Video(int channel) override {
    return channel >= 0 && channel < 2 && mVideo[channel] != nullptr ? &mVideo[channel]->info() : nullptr;
  }
  const __audio_codec_type* Audio() override { return mAudio != nullptr ? &mAudio->info() : nullptr; }

 private:
  VideoPackets* mVideo[2];
  AudioPackets* mAudio;
};

// The capture second the test files start in.
constexpr long kRecordTestSecond = 1767225600;

// A recording profile: one channel (both entries alike) of
// width x height at 30 frames a second, files of `durationMs`.
__recorder_type RecordTestSpec(uint32_t width, uint32_t height, uint32_t durationMs, uint8_t voice = 1,
                               uint8_t drivingLog = 1);

// A file `name` in a folder of the suite's board root (one for the
// process, made on first use and removed at its exit).
std::string RecordTestPath(const std::string& name);

// A capture time `ms` milliseconds after second `second`, and back.
timeval At(long second, long ms);
long CaptureMsAfter(long second, const QPacket& packet);

// What a recording holds: a video frame every 1/30 s from `fromMs` (a key
// frame first in each second, a subtitle text on every third front frame)
// and, from `audioFromMs`, a sound block every 1024/22050 s, until `toMs`.
struct Feed {
  long fromMs = 0;
  long toMs = 10000;
  long audioFromMs = -1;  // no sound
  int channel = 0;
};

struct RecordedPacket {
  QPacketPtr packet;
  bool audio;
};

// The feed's packets in capture order (empty when an encoder failed).
std::vector<RecordedPacket> Recording(VideoPackets& video, AudioPackets* audio, long second, const Feed& feed);
// Asks the writer about each packet and writes it, as the recorder does
// with a single file: the index of the first packet that belongs to the
// next file, packets.size() when all were written, RecordingFailed when a
// write failed.
constexpr size_t RecordingFailed = static_cast<size_t>(-1);
size_t WriteRecording(RecordEncoder& writer, const std::vector<RecordedPacket>& packets);

#endif  // TESTS_MAIN_KORA_RECORD_RECORD_PACKETS_H_
