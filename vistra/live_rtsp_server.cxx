#include "vistra/live_rtsp_server.h"

#include "main/kora/record/substream_queue.h"
#include "vistra/capped_rtsp_server.h"
#include "vistra/live_rtsp_media_factory.h"
#include "vistra/play_answer_gate.h"

namespace {
// Client threads: enough that a DESCRIBE waiting for the media to prepare
// never holds up another client's requests.
constexpr int kClientThreads = 32;
constexpr guint kCleanupSeconds = 2;
// Connections whose first request is late are let go within a second of
// their time; a burst of refusals is told within a second of its end.
constexpr guint kClientCheckSeconds = 1;
}  // namespace

// A media signal, carried from the library's thread to the main context.
struct LiveRtspServer::Handoff {
  LiveRtspServer* server;
  GstRTSPMedia* media;  // a reference
  bool configure;
};

LiveRtspServer::LiveRtspServer(const std::string& streamName, int port, int frameRate)
    : mStreamName(streamName),
      mPort(port),
      mVideo(substream::kVideoKey, frameRate),
      mAudio(substream::kAudioKey) {}

LiveRtspServer::~LiveRtspServer() {
  if (mCleanupTimer != 0) g_source_remove(mCleanupTimer);
  if (mClientCheckTimer != 0) g_source_remove(mClientCheckTimer);
  if (mServerSource != nullptr) {
    g_source_destroy(mServerSource);
    g_source_unref(mServerSource);
  }
  mServed.clear();
  if (mServer != nullptr) g_object_unref(mServer);
}

std::string LiveRtspServer::MountPath(const std::string& streamName) {
  return "/" + streamName.substr(0, streamName.find('?'));
}

std::string LiveRtspServer::Url(const std::string& address) const {
  return "rtsp://" + address + ":" + std::to_string(mPort) + "/" + mStreamName;
}

bool LiveRtspServer::Start(std::string& error) {
  mServer = CappedRtspServerNew(kMaxClients);
  gst_rtsp_server_set_address(mServer, "0.0.0.0");
  gst_rtsp_server_set_service(mServer, std::to_string(mPort).c_str());
  // The accept queue holds as many connections as are served: with the
  // library's 5 a burst of viewers has its connections dropped and retried
  // by the kernel after 1, 3, 7 ... s.
  gst_rtsp_server_set_backlog(mServer, kMaxClients);
  GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(mServer);
  gst_rtsp_thread_pool_set_max_threads(threads, kClientThreads);
  g_object_unref(threads);

  // One media for all viewers, made by the first.
  GstRTSPMediaFactory* factory = LiveRtspMediaFactoryNew();
  const std::string launch = "( " + mVideo.LaunchDescription() + " " + mAudio.LaunchDescription() + " )";
  gst_rtsp_media_factory_set_launch(factory, launch.c_str());
  g_signal_connect(factory, "media-configure", G_CALLBACK(&LiveRtspServer::OnMediaConfigure), this);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(mServer);
  gst_rtsp_mount_points_add_factory(mounts, MountPath(mStreamName).c_str(), factory);
  g_object_unref(mounts);

  g_signal_connect(mServer, "client-connected", G_CALLBACK(&LiveRtspServer::OnClientConnected), this);

  GError* failure = nullptr;
  mServerSource = gst_rtsp_server_create_source(mServer, nullptr, &failure);
  if (mServerSource == nullptr) {
    error = failure != nullptr ? failure->message : "unknown error";
    if (failure != nullptr) g_error_free(failure);
    return false;
  }
  g_source_attach(mServerSource, nullptr);
  mCleanupTimer = g_timeout_add_seconds(kCleanupSeconds, &LiveRtspServer::CleanSessions, this);
  mClientCheckTimer = g_timeout_add_seconds(kClientCheckSeconds, &LiveRtspServer::CheckClients, this);
  return true;
}

void LiveRtspServer::OnMediaConfigure(GstRTSPMediaFactory* /*factory*/, GstRTSPMedia* media, gpointer self) {
  PlayAnswerGate::Attach(media);
  g_signal_connect(media, "unprepared", G_CALLBACK(&LiveRtspServer::OnMediaUnprepared), self);
  auto* handoff = new Handoff{static_cast<LiveRtspServer*>(self), GST_RTSP_MEDIA(g_object_ref(media)), true};
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &LiveRtspServer::RunHandoff, handoff,
                             &LiveRtspServer::FreeHandoff);
}

void LiveRtspServer::OnMediaUnprepared(GstRTSPMedia* media, gpointer self) {
  auto* handoff = new Handoff{static_cast<LiveRtspServer*>(self), GST_RTSP_MEDIA(g_object_ref(media)), false};
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &LiveRtspServer::RunHandoff, handoff,
                             &LiveRtspServer::FreeHandoff);
}

gboolean LiveRtspServer::RunHandoff(gpointer data) {
  auto* handoff = static_cast<Handoff*>(data);
  LiveRtspServer* server = handoff->server;
  if (!handoff->configure) {
    server->mServed.erase(handoff->media);
    return G_SOURCE_REMOVE;
  }
  GstElement* bin = gst_rtsp_media_get_element(handoff->media);
  if (bin != nullptr) {
    server->mServed[handoff->media] = std::make_unique<ServedMedia>(bin, server->mVideo, server->mAudio);
    gst_object_unref(bin);
  }
  return G_SOURCE_REMOVE;
}

void LiveRtspServer::FreeHandoff(gpointer data) {
  auto* handoff = static_cast<Handoff*>(data);
  g_object_unref(handoff->media);
  delete handoff;
}

void LiveRtspServer::OnClientConnected(GstRTSPServer* /*server*/, GstRTSPClient* client, gpointer self) {
  g_signal_connect(client, "new-session", G_CALLBACK(&LiveRtspServer::OnNewSession), self);
  PlayAnswerGate::WatchClient(client);
}

void LiveRtspServer::OnNewSession(GstRTSPClient* /*client*/, GstRTSPSession* session, gpointer /*self*/) {
  gst_rtsp_session_set_timeout(session, kSessionTimeoutSeconds);
}

gboolean LiveRtspServer::CleanSessions(gpointer self) {
  // A viewer that vanished without TEARDOWN: its session expires and, with
  // the last one, the media and kora7's sub-stream stop.
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(static_cast<LiveRtspServer*>(self)->mServer);
  gst_rtsp_session_pool_cleanup(pool);
  g_object_unref(pool);
  return G_SOURCE_CONTINUE;
}

gboolean LiveRtspServer::CheckClients(gpointer self) {
  CappedRtspServerCheckClients(static_cast<LiveRtspServer*>(self)->mServer);
  return G_SOURCE_CONTINUE;
}
