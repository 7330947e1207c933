#include "vistra/source_timer.h"

void SourceTimer::Arm(int64_t micros) {
  Cancel();
  const guint millis = static_cast<guint>(micros / 1000);
  mSource = g_timeout_source_new(millis);
  g_source_set_callback(mSource, &SourceTimer::Fire, this, nullptr);
  g_source_attach(mSource, nullptr);
}

void SourceTimer::Cancel() {
  if (mSource == nullptr) return;
  g_source_destroy(mSource);
  g_source_unref(mSource);
  mSource = nullptr;
}

gboolean SourceTimer::Fire(gpointer self) {
  auto* timer = static_cast<SourceTimer*>(self);
  // One shot: the source ends with this call; the callback may arm again.
  g_source_unref(timer->mSource);
  timer->mSource = nullptr;
  timer->mCallback(timer->mOwner);
  return G_SOURCE_REMOVE;
}
