// The video track of the served media: what its part of the media's
// pipeline is (appsrc "video" with H.264 byte-stream access units ->
// h264parse -> rtph264pay "pay0") and the source that feeds it.
#ifndef VISTRA_M_H264_VIDEO_SERVER_MEDIA_SUBSESSION_H_
#define VISTRA_M_H264_VIDEO_SERVER_MEDIA_SUBSESSION_H_

#include <gst/gst.h>

#include <memory>
#include <string>

#include "vistra/m_h264_video_source.h"

class MH264VideoServerMediaSubsession {
 public:
  MH264VideoServerMediaSubsession(int key, int frameRate) : mKey(key), mFrameRate(frameRate) {}

  // The track's pipeline text within the media's launch line.
  std::string LaunchDescription() const;
  // A source on the media's appsrc, reading already; null when the media
  // has no such element.
  std::unique_ptr<MH264VideoSource> createNewStreamSource(GstElement* mediaBin) const;

 private:
  std::string createNewRTPSink() const;

  const int mKey;
  const int mFrameRate;
};

#endif  // VISTRA_M_H264_VIDEO_SERVER_MEDIA_SUBSESSION_H_
