/*
 * Registers a subclass of GStreamer's RTSP media whose only change is the SDP: the parent class
 * builds it, then its session name is replaced by kSessionTitle.
 */
#include "vistra/live_rtsp_media.h"

namespace {

struct LiveRtspMedia {
  GstRTSPMedia parent;
};

struct LiveRtspMediaClass {
  GstRTSPMediaClass parent_class;
};

// Set in ClassInit, before any instance exists, so SetupSdp can chain up.
GstRTSPMediaClass* gParentClass = nullptr;

gboolean SetupSdp(GstRTSPMedia* media, GstSDPMessage* sdp, GstSDPInfo* info) {
  // A parent failure is passed on, and the title is not set.
  if (!gParentClass->setup_sdp(media, sdp, info)) return FALSE;
  gst_sdp_message_set_session_name(sdp, kSessionTitle);
  return TRUE;
}

void ClassInit(gpointer klass, gpointer /*data*/) {
  gParentClass = GST_RTSP_MEDIA_CLASS(g_type_class_peek_parent(klass));
  GST_RTSP_MEDIA_CLASS(klass)->setup_sdp = SetupSdp;
}

}  // namespace

GType LiveRtspMediaType() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    const GType registered = g_type_register_static_simple(
        GST_TYPE_RTSP_MEDIA, "VistraLiveRtspMedia", sizeof(LiveRtspMediaClass), ClassInit,
        sizeof(LiveRtspMedia), nullptr, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, registered);
  }
  return type;
}
