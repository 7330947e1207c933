#include "vistra/m_h264_video_server_media_subsession.h"

namespace {
constexpr char kElement[] = "video";
}  // namespace

std::string MH264VideoServerMediaSubsession::createNewRTPSink() const {
  // SPS/PPS go out again before every key frame: a viewer that joins the
  // shared stream late decodes from the next one.
  return "rtph264pay name=pay0 pt=96 config-interval=-1";
}

std::string MH264VideoServerMediaSubsession::LaunchDescription() const {
  // Live (the source stamps each unit with the running time at its read), a
  // bounded queue that drops new units rather than blocking the server's
  // loop.
  return std::string("appsrc name=") + kElement +
         " is-live=true format=time block=false max-bytes=2000000 leaky-type=upstream"
         " caps=video/x-h264,stream-format=byte-stream,alignment=au"
         " ! h264parse ! " +
         createNewRTPSink();
}

std::unique_ptr<MH264VideoSource> MH264VideoServerMediaSubsession::createNewStreamSource(GstElement* mediaBin) const {
  GstElement* appsrc = gst_bin_get_by_name(GST_BIN(mediaBin), kElement);
  if (appsrc == nullptr) return nullptr;
  auto source = std::make_unique<MH264VideoSource>(appsrc, mKey, mFrameRate);
  source->doGetNextFrame();
  return source;
}
