// vistra's RTSP server: GStreamer's RTSP server on 0.0.0.0:<port> (TCP;
// RTP over UDP or interleaved), one shared media mounted at "/" + the
// stream name (up to a '?'; every URL under the mount gets the same media),
// made of the video and audio tracks. The first viewer prepares the media
// (its sources start, kora7's sub-stream goes on), the last one leaving (or
// timing out after 65 s) unprepares it. At most kMaxClients connections are
// served at once; each frees its place as it closes, and one that has not
// completed a request within 5 s of its accept is let go.
// Client connections are handled on the library's threads; sources and
// their reads run on the GLib main context, which main() runs.
#ifndef VISTRA_LIVE_RTSP_SERVER_H_
#define VISTRA_LIVE_RTSP_SERVER_H_

#include <gst/rtsp-server/rtsp-server.h>

#include <map>
#include <memory>
#include <string>

#include "vistra/m_aac_audio_server_media_subsession.h"
#include "vistra/m_h264_video_server_media_subsession.h"
#include "vistra/served_media.h"

class LiveRtspServer {
 public:
  static constexpr unsigned kSessionTimeoutSeconds = 65;
  static constexpr int kMaxClients = 100;

  LiveRtspServer(const std::string& streamName, int port, int frameRate);
  ~LiveRtspServer();
  LiveRtspServer(const LiveRtspServer&) = delete;
  LiveRtspServer& operator=(const LiveRtspServer&) = delete;

  // Binds and attaches to the main context; false with the library's error.
  bool Start(std::string& error);
  // rtsp://<address>:<port>/<stream name>
  std::string Url(const std::string& address) const;
  // The path the media is mounted at.
  static std::string MountPath(const std::string& streamName);

 private:
  struct Handoff;
  static void OnMediaConfigure(GstRTSPMediaFactory* factory, GstRTSPMedia* media, gpointer self);
  static void OnMediaUnprepared(GstRTSPMedia* media, gpointer self);
  static gboolean RunHandoff(gpointer handoff);
  static void FreeHandoff(gpointer handoff);
  static void OnClientConnected(GstRTSPServer* server, GstRTSPClient* client, gpointer self);
  static void OnNewSession(GstRTSPClient* client, GstRTSPSession* session, gpointer self);
  static gboolean CleanSessions(gpointer self);
  static gboolean CheckClients(gpointer self);

  const std::string mStreamName;
  const int mPort;
  MH264VideoServerMediaSubsession mVideo;
  MAACAudioServerMediaSubsession mAudio;
  GstRTSPServer* mServer = nullptr;
  GSource* mServerSource = nullptr;
  guint mCleanupTimer = 0;
  guint mClientCheckTimer = 0;
  // Touched on the main context only.
  std::map<GstRTSPMedia*, std::unique_ptr<ServedMedia>> mServed;
};

#endif  // VISTRA_LIVE_RTSP_SERVER_H_
