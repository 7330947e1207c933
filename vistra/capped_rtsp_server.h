// GStreamer's RTSP server with a cap on its clients: a connection that
// comes while the server already serves the cap's number of clients is
// refused as it is accepted: the library closes it before any client object
// exists. The refusals are said once per burst with their count
// (RefusalReport: "[MEDIA SERVER] more than %d clients: connection closed",
// then "... N more connections closed"). The clients are counted from the
// server's own list, which a client leaves as its connection closes,
// whatever it sent by then, so a place is free again as soon as its
// connection is gone; a connection that has not completed a request within
// FirstRequestDeadline::kLimit of its accept is let go, so that connections
// saying nothing cannot hold the places.
#ifndef VISTRA_CAPPED_RTSP_SERVER_H_
#define VISTRA_CAPPED_RTSP_SERVER_H_

#include <gst/rtsp-server/rtsp-server.h>

#include "main/kora/base/clock.h"

// A new server (a reference) that serves at most `maxClients` at once;
// `clock` (which must outlive it) times the first requests and the bursts.
GstRTSPServer* CappedRtspServerNew(int maxClients, const Clock& clock = Clock::System());

// To be called about once a second, on any thread (one call at a time):
// lets go the connections whose first request is late ("[MEDIA SERVER] N
// connections closed: no request within 5 s") and says the count of a
// burst of refusals that ended or has gone on for a while.
void CappedRtspServerCheckClients(GstRTSPServer* server);

#endif  // VISTRA_CAPPED_RTSP_SERVER_H_
