/*
 * Builds the audio track's text in the media's launch line and, once the media's bin exists, the
 * source that feeds its appsrc.
 */
#include "vistra/m_aac_audio_server_media_subsession.h"

namespace {
constexpr char kElement[] = "audio";
}  // namespace

std::string MAACAudioServerMediaSubsession::createNewRTPSink() const { return "rtpmp4gpay name=pay1 pt=97"; }

std::string MAACAudioServerMediaSubsession::LaunchDescription() const {
  const std::string config = MAACAudioSource::ConfigText(
      MAACAudioSource::kProfileLc, MAACAudioSource::kSamplingFrequencyIndex, MAACAudioSource::kChannels);
  // With the header's constants the caps read codec_data=(buffer)1388,rate=22050,channels=1.
  return std::string("appsrc name=") + kElement +
         " is-live=true format=time block=false max-bytes=200000 leaky-type=upstream"
         " caps=audio/mpeg,mpegversion=4,stream-format=raw,codec_data=(buffer)" +
         config + ",rate=" + std::to_string(MAACAudioSource::SamplingFrequency(MAACAudioSource::kSamplingFrequencyIndex)) +
         ",channels=" + std::to_string(MAACAudioSource::kChannels) + " ! " + createNewRTPSink();
}

std::unique_ptr<MAACAudioSource> MAACAudioServerMediaSubsession::createNewStreamSource(GstElement* mediaBin) const {
  // The bin lookup returns a reference, which the source takes over.
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(mediaBin), kElement);
  if (appsrc == nullptr) return nullptr;
  std::unique_ptr<MAACAudioSource> source = MAACAudioSource::createNew(appsrc, mKey);
  // Reset does nothing; doGetNextFrame arms the first tick, so the source is running on return.
  source->Reset();
  source->doGetNextFrame();
  return source;
}
