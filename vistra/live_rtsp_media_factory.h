// The factory of the served media: one shared media for every URL that
// reaches its mount, whatever a client puts after the stream name (a query,
// a '/'). GStreamer's own factory keys its shared media by the whole URL:
// a client naming the stream with "?x" would get a second media, whose
// sources read the same live stream queues and whose end switches kora7's
// sub-stream off under the first media's viewers.
#ifndef VISTRA_LIVE_RTSP_MEDIA_FACTORY_H_
#define VISTRA_LIVE_RTSP_MEDIA_FACTORY_H_

#include <gst/rtsp-server/rtsp-media-factory.h>

// A new factory (a reference): shared media of LiveRtspMediaType().
GstRTSPMediaFactory* LiveRtspMediaFactoryNew();

#endif  // VISTRA_LIVE_RTSP_MEDIA_FACTORY_H_
