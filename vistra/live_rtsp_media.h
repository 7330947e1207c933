// The served media's GObject type: GStreamer's RTSP media with this
// system's session title in its SDP ("s=streamed by the Vexar KORA-7").
#ifndef VISTRA_LIVE_RTSP_MEDIA_H_
#define VISTRA_LIVE_RTSP_MEDIA_H_

#include <gst/rtsp-server/rtsp-media.h>

constexpr char kSessionTitle[] = "streamed by the Vexar KORA-7";

// The GType to give the media factory (gst_rtsp_media_factory_set_media_gtype).
GType LiveRtspMediaType();

#endif  // VISTRA_LIVE_RTSP_MEDIA_H_
