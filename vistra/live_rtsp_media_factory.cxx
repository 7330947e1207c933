/*
 * Registers a media-factory subclass whose key for shared media is a constant, and makes shared
 * factories of it that build LiveRtspMediaType() media.
 */
#include "vistra/live_rtsp_media_factory.h"

#include "vistra/live_rtsp_media.h"

namespace {

struct LiveRtspMediaFactory {
  GstRTSPMediaFactory parent;
};

struct LiveRtspMediaFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

constexpr char kMediaKey[] = "live";

// The URL is ignored, so any two URLs under the mount get the same key and so the same shared
// media; a fresh copy is returned because the caller frees it.
gchar* GenKey(GstRTSPMediaFactory* /*factory*/, const GstRTSPUrl* /*url*/) { return g_strdup(kMediaKey); }

void ClassInit(gpointer klass, gpointer /*data*/) { GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = GenKey; }

GType LiveRtspMediaFactoryType() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    const GType registered = g_type_register_static_simple(
        GST_TYPE_RTSP_MEDIA_FACTORY, "VistraLiveRtspMediaFactory", sizeof(LiveRtspMediaFactoryClass), ClassInit,
        sizeof(LiveRtspMediaFactory), nullptr, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, registered);
  }
  return type;
}

}  // namespace

GstRTSPMediaFactory* LiveRtspMediaFactoryNew() {
  auto* factory = GST_RTSP_MEDIA_FACTORY(g_object_new(LiveRtspMediaFactoryType(), nullptr));
  // The key only picks a media to reuse when the factory is shared.
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  gst_rtsp_media_factory_set_media_gtype(factory, LiveRtspMediaType());
  return factory;
}
