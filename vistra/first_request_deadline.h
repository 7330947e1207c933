// Lets go a connection that has not completed a request within kLimit of
// its accept. A real client sends its first request at once; a connection
// that says nothing (or trickles half a request) would otherwise hold one
// of the server's places until GStreamer's own idle time-out, a minute, and
// a host reopening a hundred of them every minute would keep every viewer
// off. A client that has completed one request is never let go here,
// however long it then waits (a DESCRIBE waiting for the media, a viewer
// between its requests).
//
// Letting go shuts the connection's socket down: the client's own thread
// reads the end as if the peer had hung up, and the library closes the
// client and frees its place as for any other closed connection.
#ifndef VISTRA_FIRST_REQUEST_DEADLINE_H_
#define VISTRA_FIRST_REQUEST_DEADLINE_H_

#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <cstddef>

#include "main/kora/base/clock.h"

class FirstRequestDeadline {
 public:
  static constexpr std::chrono::seconds kLimit{5};

  explicit FirstRequestDeadline(const Clock& clock) : mClock(clock) {}
  FirstRequestDeadline(const FirstRequestDeadline&) = delete;
  FirstRequestDeadline& operator=(const FirstRequestDeadline&) = delete;

  // Starts the time of a client just made for an accepted connection,
  // before the library reads anything from it. Any thread.
  void Watch(GstRTSPClient* client) const;
  // Lets go every client of `server` whose time ran out before it completed
  // a request; how many. Clients not watched are left alone. Any thread,
  // one sweep at a time.
  size_t LetGoLate(GstRTSPServer* server) const;

 private:
  struct Stamp;
  static GstRTSPStatusCode OnRequest(GstRTSPClient* client, GstRTSPContext* context, gpointer stamp);
  static void OnAnswer(GstRTSPClient* client, GstRTSPContext* context, GstRTSPMessage* message, gpointer stamp);
  static GstRTSPFilterResult LetGoIfLate(GstRTSPServer* server, GstRTSPClient* client, gpointer sweep);

  const Clock& mClock;
};

#endif  // VISTRA_FIRST_REQUEST_DEADLINE_H_
