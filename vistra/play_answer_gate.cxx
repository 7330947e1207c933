/*
 * Holds back packets bound for interleaved viewers while a PLAY is answered. A gate is attached to
 * each media as object data, and client signal handlers find it through the PLAY's media. The
 * start of the PLAY stores a Hold in the client's data. Its answer, a refusal or the client's
 * close clears that Hold. The appsink pad probes share the counter in State and block the
 * streaming thread while any Hold lives.
 */
#include "vistra/play_answer_gate.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {
constexpr char kGateKey[] = "vistra-play-answer-gate";
constexpr char kHoldKey[] = "vistra-play-answer-hold";
}  // namespace

struct PlayAnswerGate::State {
  std::mutex lock;
  std::condition_variable released;
  int holds = 0;

  // On a streaming thread, before a packet enters an appsink.
  static GstPadProbeReturn Wait(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
    // The probe owns a heap shared_ptr, so State outlives the gate for as long as a pad keeps the
    // probe.
    State& state = **static_cast<std::shared_ptr<State>*>(data);
    std::unique_lock<std::mutex> guard(state.lock);
    // Waits until no hold is left or kLongestWait passes; in both cases the packet goes on.
    state.released.wait_for(guard, kLongestWait, [&] { return state.holds == 0; });
    return GST_PAD_PROBE_OK;
  }
};

PlayAnswerGate::Hold::Hold(std::shared_ptr<State> state) : mState(std::move(state)) {
  std::lock_guard<std::mutex> guard(mState->lock);
  // A count, not a flag: with two viewers in PLAY at once, packets wait until both holds are
  // released.
  ++mState->holds;
}

PlayAnswerGate::Hold::~Hold() {
  {
    std::lock_guard<std::mutex> guard(mState->lock);
    --mState->holds;
  }
  // Notifying after the lock is dropped means woken streaming threads do not block again on the
  // mutex straight away.
  mState->released.notify_all();
}

PlayAnswerGate::PlayAnswerGate(GstElement* pipeline)
    : mPipeline(GST_ELEMENT(gst_object_ref(pipeline))), mState(std::make_shared<State>()) {
  // The appsinks for interleaved viewers are made with the first such
  // viewer's PLAY, inside the hold.
  mElementAdded = g_signal_connect(mPipeline, "deep-element-added", G_CALLBACK(&PlayAnswerGate::OnElementAdded), this);
  // The appsinks already in the pipeline get their probe here, and later ones get it through
  // deep-element-added.
  GstIterator* sinks = gst_bin_iterate_all_by_element_factory_name(GST_BIN(mPipeline), "appsink");
  if (sinks == nullptr) return;
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(sinks, &item) == GST_ITERATOR_OK) {
    WatchIfAppSink(GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sinks);
}

PlayAnswerGate::~PlayAnswerGate() {
  g_signal_handler_disconnect(mPipeline, mElementAdded);
  gst_object_unref(mPipeline);
}

// Every hold shares one State, so any live hold stops all of this media's appsinks.
std::unique_ptr<PlayAnswerGate::Hold> PlayAnswerGate::Take() { return std::make_unique<Hold>(mState); }

void PlayAnswerGate::OnElementAdded(GstBin* /*bin*/, GstBin* /*subBin*/, GstElement* element, gpointer self) {
  static_cast<PlayAnswerGate*>(self)->WatchIfAppSink(element);
}

void PlayAnswerGate::WatchIfAppSink(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  // Only elements made by the appsink factory are probed; other elements, or elements without a
  // factory, are ignored.
  if (factory == nullptr || std::strcmp(GST_OBJECT_NAME(factory), "appsink") != 0) return;
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  if (pad == nullptr) return;
  // The probe keeps the state alive as long as the pad has it.
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    &State::Wait, new std::shared_ptr<State>(mState),
                    [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  // The probe stays on the pad after this reference from gst_element_get_static_pad is dropped.
  gst_object_unref(pad);
}

// Null when Attach never ran for this media or found no pipeline.
PlayAnswerGate* PlayAnswerGate::Of(GstRTSPMedia* media) {
  return static_cast<PlayAnswerGate*>(g_object_get_data(G_OBJECT(media), kGateKey));
}

// The gate watches the parent of the media's element, so that element must already have a parent;
// without one no gate is made and PLAYs are not held.
void PlayAnswerGate::Attach(GstRTSPMedia* media) {
  GstElement* bin = gst_rtsp_media_get_element(media);
  if (bin == nullptr) return;
  GstObject* pipeline = gst_object_get_parent(GST_OBJECT(bin));
  gst_object_unref(bin);
  if (pipeline == nullptr) return;
  // The media owns the gate and deletes it when the data is replaced or the media is finalised.
  g_object_set_data_full(G_OBJECT(media), kGateKey, new PlayAnswerGate(GST_ELEMENT(pipeline)),
                         [](gpointer gate) { delete static_cast<PlayAnswerGate*>(gate); });
  // The gate's constructor took its own reference, so this one is given back.
  gst_object_unref(pipeline);
}

// No user data is passed: each handler finds the gate through the request's media.
void PlayAnswerGate::WatchClient(GstRTSPClient* client) {
  g_signal_connect(client, "pre-play-request", G_CALLBACK(&PlayAnswerGate::OnPlayStarts), nullptr);
  g_signal_connect(client, "play-request", G_CALLBACK(&PlayAnswerGate::OnPlayAnswered), nullptr);
  g_signal_connect(client, "send-message", G_CALLBACK(&PlayAnswerGate::OnSendMessage), nullptr);
  g_signal_connect(client, "closed", G_CALLBACK(&PlayAnswerGate::ReleaseHoldOf), nullptr);
}

GstRTSPStatusCode PlayAnswerGate::OnPlayStarts(GstRTSPClient* client, GstRTSPContext* context, gpointer /*unused*/) {
  // A PLAY with no media, or for a media without a gate, holds nothing.
  PlayAnswerGate* gate = context->media != nullptr ? Of(context->media) : nullptr;
  if (gate != nullptr) {
    // The client's data owns the hold: replacing or clearing it releases.
    g_object_set_data_full(G_OBJECT(client), kHoldKey, gate->Take().release(),
                           [](gpointer hold) { delete static_cast<Hold*>(hold); });
  }
  return GST_RTSP_STS_OK;
}

// Emitted once the answer is queued on the connection: packets queued after
// it go out after it.
void PlayAnswerGate::OnPlayAnswered(GstRTSPClient* client, GstRTSPContext* /*context*/, gpointer /*unused*/) {
  ReleaseHoldOf(client);
}

// A refused PLAY is not followed by "play-request": its answer ends the hold.
void PlayAnswerGate::OnSendMessage(GstRTSPClient* client, GstRTSPContext* context, GstRTSPMessage* message,
                                   gpointer /*unused*/) {
  // Only a PLAY's refusal releases here; successful answers are released by play-request.
  if (context != nullptr && context->method == GST_RTSP_PLAY &&
      message->type == GST_RTSP_MESSAGE_RESPONSE &&
      message->type_data.response.code != GST_RTSP_STS_OK) {
    ReleaseHoldOf(client);
  }
}

// Clearing the data runs the stored hold's destroy notify, which lowers the count and wakes the
// appsink threads; it does nothing when the client holds nothing.
void PlayAnswerGate::ReleaseHoldOf(GstRTSPClient* client) { g_object_set_data(G_OBJECT(client), kHoldKey, nullptr); }
