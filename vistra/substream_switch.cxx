/*
 * Counts video sources so that kora7's sub-stream is switched on by the first and off by the last.
 */
#include "vistra/substream_switch.h"

#include "vistra/media_settings.h"

SubstreamSwitch& SubstreamSwitch::Kora7() {
  static SubstreamSwitch* const kora7 = new SubstreamSwitch(&CallKora7Action);
  return *kora7;
}

void SubstreamSwitch::SourceMade() {
  if (mSources++ == 0) mAction("action_play1");
}

void SubstreamSwitch::SourceEnded() {
  if (mSources == 0) return;
  if (--mSources == 0) mAction("action_stop1");
}
