// kora7's live sub-stream as vistra's video sources need it: switched on
// ("action_play1") as the first source is made, off ("action_stop1") as the
// last one ends. The served media has one video source; but the media its
// last viewer left may still be ending when the next viewer's media is
// made, and that old source's end must not switch the stream off under the
// new one. Used on vistra's main context only.
#ifndef VISTRA_SUBSTREAM_SWITCH_H_
#define VISTRA_SUBSTREAM_SWITCH_H_

#include <functional>

class SubstreamSwitch {
 public:
  // Sends "action_play1" or "action_stop1".
  using Action = std::function<void(const char* action)>;

  explicit SubstreamSwitch(Action action) : mAction(std::move(action)) {}
  SubstreamSwitch(const SubstreamSwitch&) = delete;
  SubstreamSwitch& operator=(const SubstreamSwitch&) = delete;

  // The process's switch: kora7 over D-Bus.
  static SubstreamSwitch& Kora7();

  void SourceMade();
  void SourceEnded();
  int sources() const { return mSources; }

 private:
  const Action mAction;
  int mSources = 0;
};

#endif  // VISTRA_SUBSTREAM_SWITCH_H_
