// The audio track of the served media: appsrc "audio" with raw AAC frames
// (AudioSpecificConfig as codec data) -> rtpmp4gpay "pay1" (AAC-hbr), and
// the source that feeds it.
#ifndef VISTRA_M_AAC_AUDIO_SERVER_MEDIA_SUBSESSION_H_
#define VISTRA_M_AAC_AUDIO_SERVER_MEDIA_SUBSESSION_H_

#include <gst/gst.h>

#include <memory>
#include <string>

#include "vistra/m_aac_audio_source.h"

class MAACAudioServerMediaSubsession {
 public:
  explicit MAACAudioServerMediaSubsession(int key) : mKey(key) {}

  std::string LaunchDescription() const;
  // A source on the media's appsrc, ticking already; null when the media
  // has no such element.
  std::unique_ptr<MAACAudioSource> createNewStreamSource(GstElement* mediaBin) const;

 private:
  std::string createNewRTPSink() const;

  const int mKey;
};

#endif  // VISTRA_M_AAC_AUDIO_SERVER_MEDIA_SUBSESSION_H_
