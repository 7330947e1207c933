#include "vistra/first_request_deadline.h"

#include <sys/socket.h>

#include <atomic>

namespace {

constexpr char kStampKey[] = "vistra-first-request";

// Emitted as each request the library knows begins to be handled, before
// anything it may wait for (a DESCRIBE's media).
constexpr const char* kRequestSignals[] = {
    "pre-options-request",       "pre-describe-request", "pre-setup-request",    "pre-play-request",
    "pre-pause-request",         "pre-teardown-request", "pre-announce-request", "pre-record-request",
    "pre-set-parameter-request", "pre-get-parameter-request",
};

}  // namespace

struct FirstRequestDeadline::Stamp {
  Clock::SteadyTime accepted;
  // Set on the client's thread, read by the sweep.
  std::atomic<bool> requested{false};
  // Set by the sweep that let it go: a client whose thread has not yet
  // closed it is not let go (nor counted) twice.
  bool letGo = false;
};

struct SweepState {
  Clock::SteadyTime now;
  size_t letGo = 0;
};

void FirstRequestDeadline::Watch(GstRTSPClient* client) const {
  auto* stamp = new Stamp{mClock.SteadyNow()};
  // The client owns its stamp: the handlers below never outlive it.
  g_object_set_data_full(G_OBJECT(client), kStampKey, stamp, [](gpointer data) { delete static_cast<Stamp*>(data); });
  for (const char* signal : kRequestSignals) {
    g_signal_connect(client, signal, G_CALLBACK(&FirstRequestDeadline::OnRequest), stamp);
  }
  // Any answer: a request the library refuses before handling it (an
  // unknown method, a bad URL, an unknown session) was complete as well.
  g_signal_connect(client, "send-message", G_CALLBACK(&FirstRequestDeadline::OnAnswer), stamp);
}

GstRTSPStatusCode FirstRequestDeadline::OnRequest(GstRTSPClient* /*client*/, GstRTSPContext* /*context*/,
                                                  gpointer stamp) {
  static_cast<Stamp*>(stamp)->requested.store(true);
  return GST_RTSP_STS_OK;
}

void FirstRequestDeadline::OnAnswer(GstRTSPClient* /*client*/, GstRTSPContext* /*context*/,
                                    GstRTSPMessage* /*message*/, gpointer stamp) {
  static_cast<Stamp*>(stamp)->requested.store(true);
}

size_t FirstRequestDeadline::LetGoLate(GstRTSPServer* server) const {
  SweepState sweep{mClock.SteadyNow()};
  // The filter holds a reference to each client while it looks at it.
  GList* kept = gst_rtsp_server_client_filter(server, &FirstRequestDeadline::LetGoIfLate, &sweep);
  g_list_free_full(kept, g_object_unref);
  return sweep.letGo;
}

GstRTSPFilterResult FirstRequestDeadline::LetGoIfLate(GstRTSPServer* /*server*/, GstRTSPClient* client,
                                                      gpointer data) {
  auto* sweep = static_cast<SweepState*>(data);
  auto* stamp = static_cast<Stamp*>(g_object_get_data(G_OBJECT(client), kStampKey));
  if (stamp == nullptr || stamp->letGo || stamp->requested.load() || sweep->now - stamp->accepted < kLimit) {
    return GST_RTSP_FILTER_KEEP;
  }
  // The connection and its socket live as long as the client, which the
  // filter holds. Only the socket is shut down: the client's thread, which
  // alone reads it, sees the end and closes the client as usual.
  GstRTSPConnection* connection = gst_rtsp_client_get_connection(client);
  GSocket* socket = connection != nullptr ? gst_rtsp_connection_get_read_socket(connection) : nullptr;
  stamp->letGo = true;
  if (socket != nullptr && shutdown(g_socket_get_fd(socket), SHUT_RDWR) == 0) ++sweep->letGo;
  return GST_RTSP_FILTER_KEEP;
}
