// A one-shot timer on vistra's GLib main context, owned: destroying the
// holder (or arming it again) removes a pending tick, so a callback never
// runs for a source that is gone.
#ifndef VISTRA_SOURCE_TIMER_H_
#define VISTRA_SOURCE_TIMER_H_

#include <glib.h>

#include <cstdint>

class SourceTimer {
 public:
  using Callback = void (*)(void* owner);

  SourceTimer(Callback callback, void* owner) : mCallback(callback), mOwner(owner) {}
  ~SourceTimer() { Cancel(); }
  SourceTimer(const SourceTimer&) = delete;
  SourceTimer& operator=(const SourceTimer&) = delete;

  // Runs the callback once after `micros` microseconds (millisecond grain).
  void Arm(int64_t micros);
  void Cancel();
  bool armed() const { return mSource != nullptr; }

 private:
  static gboolean Fire(gpointer self);

  Callback mCallback;
  void* mOwner;
  GSource* mSource = nullptr;
};

#endif  // VISTRA_SOURCE_TIMER_H_
