#include "vistra/app_src_feed.h"

#include <gst/app/gstappsrc.h>

AppSrcFeed::AppSrcFeed(GstElement* appsrc) : mAppSrc(appsrc) {}

AppSrcFeed::~AppSrcFeed() {
  if (mAppSrc != nullptr) gst_object_unref(mAppSrc);
}

GstClockTime AppSrcFeed::RunningTime() const {
  return mAppSrc == nullptr ? GST_CLOCK_TIME_NONE : gst_element_get_current_running_time(mAppSrc);
}

bool AppSrcFeed::Push(const uint8_t* data, size_t size, GstClockTime pts, GstClockTime duration) {
  if (mAppSrc == nullptr || size == 0) return false;
  GstBuffer* buffer = gst_buffer_new_memdup(data, size);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = duration;
  // The element takes the buffer whatever it answers.
  return gst_app_src_push_buffer(GST_APP_SRC(mAppSrc), buffer) == GST_FLOW_OK;
}
