#include "vistra/app_src_feed.h"

#include <gst/app/gstappsrc.h>

AppSrcFeed::AppSrcFeed(GstElement* appsrc) : mAppSrc(appsrc) {}

AppSrcFeed::~AppSrcFeed() {
  if (mAppSrc != nullptr) gst_object_unref(mAppSrc);
}

GstClockTime AppSrcFeed::RunningTime() const {
  if (mAppSrc == nullptr) return GST_CLOCK_TIME_NONE;
  // While the pipeline goes to PLAYING its elements get the clock before
  // their base time: in between, clock minus base time is the clock's own
  // reading (the machine's uptime), and a buffer stamped with it lies minutes
  // or hours ahead, where the sinks would wait for it. The base time is set
  // before the element turns PLAYING.
  GST_OBJECT_LOCK(mAppSrc);
  const bool playing = GST_STATE(mAppSrc) == GST_STATE_PLAYING;
  GST_OBJECT_UNLOCK(mAppSrc);
  return playing ? gst_element_get_current_running_time(mAppSrc) : GST_CLOCK_TIME_NONE;
}

bool AppSrcFeed::Push(const uint8_t* data, size_t size, GstClockTime pts, GstClockTime duration) {
  if (mAppSrc == nullptr || size == 0) return false;
  GstBuffer* buffer = gst_buffer_new_memdup(data, size);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  // The element takes the buffer whatever it answers.
  return gst_app_src_push_buffer(GST_APP_SRC(mAppSrc), buffer) == GST_FLOW_OK;
}
