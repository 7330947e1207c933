// GStreamer's RTSP server with a cap on its clients: a connection that
// comes while the server already serves the cap's number of clients is
// refused as it is accepted ("[MEDIA SERVER] more than %d clients:
// connection closed"): the library closes it before any client object
// exists. The clients are counted from the server's own list, which a
// client leaves as its connection closes, whatever it sent by then, so a
// place is free again as soon as its connection is gone.
#ifndef VISTRA_CAPPED_RTSP_SERVER_H_
#define VISTRA_CAPPED_RTSP_SERVER_H_

#include <gst/rtsp-server/rtsp-server.h>

// A new server (a reference) that serves at most `maxClients` at once.
GstRTSPServer* CappedRtspServerNew(int maxClients);

#endif  // VISTRA_CAPPED_RTSP_SERVER_H_
