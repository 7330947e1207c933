// One appsrc element of the served media, held (a reference) by the source
// that feeds it. Pushing never blocks: the element's queue is bounded and
// drops what does not fit (a stalled viewer never stalls the server).
#ifndef VISTRA_APP_SRC_FEED_H_
#define VISTRA_APP_SRC_FEED_H_

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>

class AppSrcFeed {
 public:
  // Takes over the reference `appsrc` carries.
  explicit AppSrcFeed(GstElement* appsrc);
  ~AppSrcFeed();
  AppSrcFeed(const AppSrcFeed&) = delete;
  AppSrcFeed& operator=(const AppSrcFeed&) = delete;

  // The element's running time now; GST_CLOCK_TIME_NONE unless it is
  // PLAYING (only then has its pipeline handed it a base time).
  GstClockTime RunningTime() const;
  // Copies `size` bytes into a buffer stamped `pts`/`duration` (either may
  // be GST_CLOCK_TIME_NONE). False when the element refused it.
  bool Push(const uint8_t* data, size_t size, GstClockTime pts, GstClockTime duration);

 private:
  GstElement* mAppSrc;
};

#endif  // VISTRA_APP_SRC_FEED_H_
