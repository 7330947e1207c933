// Keeps a media's interleaved packets back while a viewer's PLAY is being
// answered.
//
// GStreamer's RTSP server adds a viewer's transports to the streams at the
// start of its PLAY and writes the answer only after the seek and the state
// change: on a media that is already playing, packets for an interleaved
// (RTP over the RTSP connection) viewer can reach its connection before the
// answer. GStreamer's rtspsrc, given packets before the answer, resets its
// jitter buffer on the answer's RTP-Info and then waits for ever for a packet
// it had already taken: the viewer never shows a picture. The gate stops
// every packet at the media's appsinks (they hand packets to the interleaved
// viewers) from the start of a PLAY until its answer is queued on the
// connection, so that the answer always goes first. RTP over UDP does not
// pass the appsinks and is not held.
//
// A hold is an object: destroying it releases. A hold that is never
// released (it should not happen) stops packets for kLongestWait at a time,
// not for good.
#ifndef VISTRA_PLAY_ANSWER_GATE_H_
#define VISTRA_PLAY_ANSWER_GATE_H_

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-client.h>
#include <gst/rtsp-server/rtsp-media.h>

#include <chrono>
#include <memory>

class PlayAnswerGate {
 public:
  static constexpr std::chrono::seconds kLongestWait{5};

  class Hold;

  // `pipeline`: the media's pipeline; its appsinks, present and later
  // added, are watched.
  explicit PlayAnswerGate(GstElement* pipeline);
  ~PlayAnswerGate();
  PlayAnswerGate(const PlayAnswerGate&) = delete;
  PlayAnswerGate& operator=(const PlayAnswerGate&) = delete;

  // Packets wait at the appsinks while the returned hold (or any other)
  // lives. Any thread.
  std::unique_ptr<Hold> Take();

  // Makes a gate for `media`'s pipeline, owned by the media.
  static void Attach(GstRTSPMedia* media);
  // The gate attached to a media, or null.
  static PlayAnswerGate* Of(GstRTSPMedia* media);
  // Holds the gate of the media a PLAY of `client` is for from the start of
  // the request until its answer is queued (or refused, or the client gone).
  static void WatchClient(GstRTSPClient* client);

 private:
  struct State;

  static GstRTSPStatusCode OnPlayStarts(GstRTSPClient* client, GstRTSPContext* context, gpointer unused);
  static void OnPlayAnswered(GstRTSPClient* client, GstRTSPContext* context, gpointer unused);
  static void OnSendMessage(GstRTSPClient* client, GstRTSPContext* context, GstRTSPMessage* message, gpointer unused);
  static void ReleaseHoldOf(GstRTSPClient* client);

  static void OnElementAdded(GstBin* bin, GstBin* subBin, GstElement* element, gpointer self);
  void WatchIfAppSink(GstElement* element);

  GstElement* mPipeline;
  gulong mElementAdded = 0;
  std::shared_ptr<State> mState;
};

class PlayAnswerGate::Hold {
 public:
  explicit Hold(std::shared_ptr<State> state);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  std::shared_ptr<State> mState;
};

#endif  // VISTRA_PLAY_ANSWER_GATE_H_
