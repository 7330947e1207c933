// The runner's handling of answers from the queue: a sequence of messages,
// each a 2-byte little-endian length followed by that many body bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "main/kora/system/device_runner_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DeviceRunnerReplies replies;
  DeviceRunnerQueueBuffer buffer;
  std::memset(&buffer, 0x5a, sizeof(buffer));
  size_t at = 0;
  while (at + 2 <= size) {
    size_t length = static_cast<size_t>(data[at]) | (static_cast<size_t>(data[at + 1]) << 8);
    at += 2;
    if (length > size - at) length = size - at;
    const size_t copied = length < sizeof(buffer.body) ? length : sizeof(buffer.body);
    std::memcpy(buffer.body, data + at, copied);
    at += length;
    if (replies.Take(buffer, length) == DeviceRunnerReplies::Reply::kComplete) replies.Clear();
    if (replies.Count() > DeviceRunnerReplies::kMaxLines) __builtin_trap();
  }
  DeviceString line;
  for (int i = 0; i < replies.Count(); ++i) line = *replies.Line(i);
  return 0;
}
