// The audio track's source: AAC LC, 22050 Hz (sampling-frequency index 7),
// mono, one frame per 46439 us. At each tick it pushes the frames that are
// due: one from queue 2020 when one waits, else a silent frame, so that the
// track always delivers (a media is served only once every track has) even
// on models that send no sound. Stamps: first push + n x 46439 us.
#ifndef VISTRA_M_AAC_AUDIO_SOURCE_H_
#define VISTRA_M_AAC_AUDIO_SOURCE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "main/kora/record/substream_queue.h"
#include "vistra/app_src_feed.h"
#include "vistra/drop_report.h"
#include "vistra/source_timer.h"
#include "vistra/substream_receiver.h"

class MAACAudioSource {
 public:
  static constexpr int kProfileLc = 1;
  static constexpr int kSamplingFrequencyIndex = 7;
  static constexpr int kChannels = 1;

  // `appsrc`: a reference, taken over.
  static std::unique_ptr<MAACAudioSource> createNew(GstElement* appsrc, int key);
  ~MAACAudioSource();
  MAACAudioSource(const MAACAudioSource&) = delete;
  MAACAudioSource& operator=(const MAACAudioSource&) = delete;

  // Arms the next tick.
  void doGetNextFrame();
  static void getNextFrame(void* self);
  // Pushes what is due; nothing else to restart (kept for the track's
  // pause and start).
  void Reset() {}

  // The AudioSpecificConfig as four hex digits ("1388" for 22050 Hz mono).
  const char* configStr() const { return fConfigStr; }
  int samplingFrequency() const { return fSamplingFrequency; }
  int channels() const { return fNumChannels; }
  static std::string ConfigText(int profile, int frequencyIndex, int channels);
  // The MPEG-4 audio sampling frequency of an index (0 to 12).
  static int SamplingFrequency(int frequencyIndex);

 private:
  MAACAudioSource(GstElement* appsrc, int profile, int frequencyIndex, int channels, int key);
  void PushDueFrames();

  int fSamplingFrequency;
  int fNumChannels;
  unsigned fuSecsPerFrame;
  char fConfigStr[5];
  SubstreamReceiver mQueue;
  const int mKey;
  AppSrcFeed mFeed;
  SourceTimer mToken;
  std::unique_ptr<substream::Message> mMessage;
  DropReport mDrops{"audio"};
  GstClockTime mFirstPts = GST_CLOCK_TIME_NONE;
  uint64_t mFrames = 0;
};

#endif  // VISTRA_M_AAC_AUDIO_SOURCE_H_
