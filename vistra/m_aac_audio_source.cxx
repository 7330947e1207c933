/*
 * Feeds the audio appsrc on a timer: each tick pushes the frames due by the pipeline's running
 * time, taking a queued frame when one arrives and a silent one otherwise. The constructor fixes
 * the format and prints it; doGetNextFrame arms the timer and getNextFrame, its callback, pushes
 * and re-arms, until the destructor cancels it. ConfigText and SamplingFrequency are also used by
 * the subsession to write the caps.
 */
#include "vistra/m_aac_audio_source.h"

#include <cstdio>

namespace {

// The MPEG-4 audio sampling frequencies by index.
constexpr int kFrequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};
// Frame duration: both the timer's interval and the step between stamps.
constexpr unsigned kMicrosPerFrame = 46439;
// A raw AAC-LC mono frame of silence (a single channel element, all zero).
constexpr uint8_t kSilentFrame[] = {0x01, 0x18, 0x20, 0x07};
// Frames pushed at most per tick, so a backlog drains without starving the
// loop.
constexpr int kMaxFramesPerTick = 4;

}  // namespace

int MAACAudioSource::SamplingFrequency(int frequencyIndex) { return kFrequencies[frequencyIndex]; }

// Worked for (1, 7, 1): the first byte is (2<<3)|(7>>1) = 0x13, the second (7<<7)|(1<<3) = 0x388,
// masked to 0x88, giving "1388"; the buffer holds four digits and the terminator.
std::string MAACAudioSource::ConfigText(int profile, int frequencyIndex, int channels) {
  char text[5];
  std::snprintf(text, sizeof(text), "%02X%02x", (((profile + 1) << 3) | (frequencyIndex >> 1)) & 0xFF,
                ((frequencyIndex << 7) | (channels << 3)) & 0xF8);
  return text;
}

std::unique_ptr<MAACAudioSource> MAACAudioSource::createNew(GstElement* appsrc, int key) {
  return std::unique_ptr<MAACAudioSource>(
      new MAACAudioSource(appsrc, kProfileLc, kSamplingFrequencyIndex, kChannels, key));
}

MAACAudioSource::MAACAudioSource(GstElement* appsrc, int profile, int frequencyIndex, int channels, int key)
    : fSamplingFrequency(SamplingFrequency(frequencyIndex)),
      // A channel count of 0 means two.
      fNumChannels(channels == 0 ? 2 : channels),
      fuSecsPerFrame(kMicrosPerFrame),
      fConfigStr(),
      mQueue(key, substream::kAudioType),
      mKey(key),
      mFeed(appsrc),
      mToken(&MAACAudioSource::getNextFrame, this),
      mMessage(std::make_unique<substream::Message>()) {
  std::printf("fSamplingFrequency %d\n", fSamplingFrequency);
  std::printf("fuSecsPerFrame %u\n", fuSecsPerFrame);
  const std::string config = ConfigText(profile, frequencyIndex, channels);
  std::snprintf(fConfigStr, sizeof(fConfigStr), "%s", config.c_str());
  std::printf("[MEDIA SERVER] Method Audio Reply %s\n", fConfigStr);
  std::printf("vistra msgid [%d] [%d]\n", mKey, mQueue.id());
}

// Cancels the timer so no tick runs on a destroyed source.
MAACAudioSource::~MAACAudioSource() { mToken.Cancel(); }

void MAACAudioSource::doGetNextFrame() { mToken.Arm(fuSecsPerFrame); }

void MAACAudioSource::getNextFrame(void* self) {
  auto* source = static_cast<MAACAudioSource*>(self);
  source->PushDueFrames();
  source->doGetNextFrame();
}

void MAACAudioSource::PushDueFrames() {
  const GstClockTime now = mFeed.RunningTime();
  const GstClockTime duration = static_cast<GstClockTime>(fuSecsPerFrame) * GST_USECOND;
  // Example: first stamp at 1.000 s, tick at 1.100 s: stamps 1.000, 1.046 and 1.093 s are pushed,
  // and 1.139 s, still ahead, ends the loop.
  for (int pushed = 0; pushed < kMaxFramesPerTick; ++pushed) {
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    if (GST_CLOCK_TIME_IS_VALID(now)) {
      if (!GST_CLOCK_TIME_IS_VALID(mFirstPts)) mFirstPts = now;
      pts = mFirstPts + mFrames * duration;
      if (pts > now) return;
    }
    const uint8_t* frame = kSilentFrame;
    size_t size = sizeof(kSilentFrame);
    const size_t received = mQueue.Receive(*mMessage);
    if (received > 0) {
      const substream::ReceivedUnit unit = substream::ReadAudioBody(mMessage->body, received);
      if (unit.check == substream::BodyCheck::kUnit) {
        frame = unit.unit;
        size = unit.size;
      } else {
        mDrops.Dropped(substream::BodyCheckName(unit.check), received);
      }
    }
    mFeed.Push(frame, size, pts, duration);
    // Before the pipeline runs (no clock yet) one frame per tick lets the
    // track deliver its first buffer.
    if (!GST_CLOCK_TIME_IS_VALID(now)) return;
    ++mFrames;
  }
}
