// One prepared media of the server and its two sources. It lives from the
// media's configuration until it is unprepared (its last viewer left or
// timed out): the video source's life is what switches kora7's sub-stream
// on and off. Made and destroyed on vistra's main context.
#ifndef VISTRA_SERVED_MEDIA_H_
#define VISTRA_SERVED_MEDIA_H_

#include <gst/gst.h>

#include <memory>

#include "vistra/m_aac_audio_server_media_subsession.h"
#include "vistra/m_h264_video_server_media_subsession.h"

class ServedMedia {
 public:
  ServedMedia(GstElement* mediaBin, const MH264VideoServerMediaSubsession& video,
              const MAACAudioServerMediaSubsession& audio);

 private:
  // Audio first: it ends after the video source, whose end stops the
  // sub-stream.
  std::unique_ptr<MAACAudioSource> mAudio;
  std::unique_ptr<MH264VideoSource> mVideo;
};

#endif  // VISTRA_SERVED_MEDIA_H_
