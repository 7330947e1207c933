#include "vistra/capped_rtsp_server.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "vistra/first_request_deadline.h"
#include "vistra/refusal_report.h"

namespace {

// What the server keeps beside the library's state.
struct Places {
  Places(int maxClients, const Clock& clock) : maxClients(maxClients), deadline(clock), refusals(maxClients, clock) {}

  const int maxClients;
  const FirstRequestDeadline deadline;
  // Refusals come on the context that accepts, the ticks on the caller's.
  std::mutex refusalsLock;
  RefusalReport refusals;
};

struct CappedRtspServer {
  GstRTSPServer parent;
  Places* places;
};

struct CappedRtspServerClass {
  GstRTSPServerClass parent_class;
};

GstRTSPServerClass* gParentClass = nullptr;

GType CappedRtspServerType();

Places& PlacesOf(GstRTSPServer* server) {
  return *G_TYPE_CHECK_INSTANCE_CAST(server, CappedRtspServerType(), CappedRtspServer)->places;
}

void Say(const std::string& line) {
  if (!line.empty()) std::printf("[MEDIA SERVER] %s\n", line.c_str());
}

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
  Places& places = PlacesOf(server);
  if (ClientCount(server) >= static_cast<guint>(places.maxClients)) {
    std::lock_guard<std::mutex> lock(places.refusalsLock);
    Say(places.refusals.Refused());
    return nullptr;
  }
  GstRTSPClient* client = gParentClass->create_client(server);
  // Before the library is given the connection: no request can be missed.
  if (client != nullptr) places.deadline.Watch(client);
  return client;
}

void Finalize(GObject* object) {
  delete G_TYPE_CHECK_INSTANCE_CAST(object, CappedRtspServerType(), CappedRtspServer)->places;
  G_OBJECT_CLASS(gParentClass)->finalize(object);
}

void ClassInit(gpointer klass, gpointer /*data*/) {
  gParentClass = GST_RTSP_SERVER_CLASS(g_type_class_peek_parent(klass));
  GST_RTSP_SERVER_CLASS(klass)->create_client = CreateClient;
  G_OBJECT_CLASS(klass)->finalize = Finalize;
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

GstRTSPServer* CappedRtspServerNew(int maxClients, const Clock& clock) {
  auto* server = static_cast<CappedRtspServer*>(g_object_new(CappedRtspServerType(), nullptr));
  server->places = new Places(maxClients, clock);
  return GST_RTSP_SERVER(server);
}

void CappedRtspServerCheckClients(GstRTSPServer* server) {
  Places& places = PlacesOf(server);
  const size_t letGo = places.deadline.LetGoLate(server);
  if (letGo > 0) {
    std::printf("[MEDIA SERVER] %zu connection%s closed: no request within %lld s\n", letGo, letGo == 1 ? "" : "s",
                static_cast<long long>(FirstRequestDeadline::kLimit.count()));
  }
  std::lock_guard<std::mutex> lock(places.refusalsLock);
  Say(places.refusals.Tick());
}
