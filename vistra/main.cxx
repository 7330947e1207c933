// vistra: the live media server. Asks kora7 for the stream's settings over
// D-Bus, then serves rtsp://<address>:<port>/<stream name> from the live
// stream queues that kora7 fills while a viewer watches.
#include <gst/gst.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "main/kora/base/uri_password.h"
#include "vistra/live_rtsp_server.h"
#include "vistra/media_settings.h"
#include "vistra/url_address.h"

namespace {
constexpr char kRule[] = "-----------------------------------------------------------";
constexpr int kExitNoServer = 1;
constexpr int kExitNoSettings = 2;
// Serves until the process ends; the exit status when it cannot.
int Serve(const LiveSettings& settings) {
  LiveRtspServer server(settings.suffix, settings.port, settings.fps);
  std::string error;
  if (!server.Start(error)) {
    std::printf("Failed to create RTSP server: %s\n", error.c_str());
    return kExitNoServer;
  }
  // The stream name holds the viewers' password: never shown in the clear.
  std::printf("[MEDIA SERVER] Streaming URL %s\n", MaskUriPassword(server.Url(UrlAddress())).c_str());
  std::printf("[MEDIA SERVER] : do Event loop\n");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The console is a log file: every line as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A viewer closing its connection mid-send must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("%s\n                     Start Media Server                    \n%s\n", kRule, kRule);

  CDBus::Init();
  LiveSettings settings;
  std::string error;
  if (!LoadDbusConf(settings, error)) {
    std::printf("[MEDIA SERVER] %s\n", error.c_str());
    return kExitNoSettings;
  }

  gst_init(&argc, &argv);
  const int status = Serve(settings);
  // GStreamer's own allocations go with it (the loop ends only on failure).
  gst_deinit();
  return status;
}
