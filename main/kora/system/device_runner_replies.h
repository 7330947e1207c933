// The answers of one command exchange as DeviceRunner collects them: every
// received message is either the end ("complete", exactly) or an output
// line, kept while fewer than kMaxLines are held and read and dropped after
// that. A message too short to carry a text is dropped.
#ifndef MAIN_KORA_DEVICE_RUNNER_REPLIES_H_
#define MAIN_KORA_DEVICE_RUNNER_REPLIES_H_

#include <cstddef>
#include <vector>

#include "main/kora/system/device_runner_message.h"
#include "main/kora/base/device_string.h"

class DeviceRunnerReplies {
 public:
  static constexpr int kMaxLines = 150;

  enum class Reply { kLine, kComplete, kMalformed };

  // Takes one message as msgrcv left it (`received` body bytes).
  Reply Take(const DeviceRunnerQueueBuffer& buffer, size_t received);
  // Whether a received message ends an exchange (also used to skip the
  // answers of an exchange that was given up).
  static bool IsComplete(const DeviceRunnerQueueBuffer& buffer, size_t received);

  void Clear() { mLines.clear(); }
  int Count() const { return static_cast<int>(mLines.size()); }
  // Line `index`, or null outside 0..Count()-1.
  const DeviceString* Line(int index) const;

 private:
  std::vector<DeviceString> mLines;
};

#endif  // MAIN_KORA_DEVICE_RUNNER_REPLIES_H_
