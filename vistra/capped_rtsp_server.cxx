#include "vistra/capped_rtsp_server.h"

#include <cstdio>

namespace {

struct CappedRtspServer {
  GstRTSPServer parent;
  int maxClients;
};

struct CappedRtspServerClass {
  GstRTSPServerClass parent_class;
};

GstRTSPServerClass* gParentClass = nullptr;

GType CappedRtspServerType();

guint ClientCount(GstRTSPServer* server) {
  // Without a filter function: the list of every client, each a reference.
  GList* clients = gst_rtsp_server_client_filter(server, nullptr, nullptr);
  const guint count = g_list_length(clients);
  g_list_free_full(clients, g_object_unref);
  return count;
}

// Called as a connection is accepted; a null client has the library close
// the connection at once.
GstRTSPClient* CreateClient(GstRTSPServer* server) {
  const int maxClients = G_TYPE_CHECK_INSTANCE_CAST(server, CappedRtspServerType(), CappedRtspServer)->maxClients;
  if (ClientCount(server) >= static_cast<guint>(maxClients)) {
    std::printf("[MEDIA SERVER] more than %d clients: connection closed\n", maxClients);
    return nullptr;
  }
  return gParentClass->create_client(server);
}

void ClassInit(gpointer klass, gpointer /*data*/) {
  gParentClass = GST_RTSP_SERVER_CLASS(g_type_class_peek_parent(klass));
  GST_RTSP_SERVER_CLASS(klass)->create_client = CreateClient;
}

GType CappedRtspServerType() {
  static GType type = 0;
  if (g_once_init_enter(&type)) {
    const GType registered = g_type_register_static_simple(
        GST_TYPE_RTSP_SERVER, "VistraCappedRtspServer", sizeof(CappedRtspServerClass), ClassInit,
        sizeof(CappedRtspServer), nullptr, static_cast<GTypeFlags>(0));
    g_once_init_leave(&type, registered);
  }
  return type;
}

}  // namespace

GstRTSPServer* CappedRtspServerNew(int maxClients) {
  auto* server = static_cast<CappedRtspServer*>(g_object_new(CappedRtspServerType(), nullptr));
  server->maxClients = maxClients;
  return GST_RTSP_SERVER(server);
}
