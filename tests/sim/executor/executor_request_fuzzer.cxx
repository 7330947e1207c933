// The executor's handling of a received request: decoding of the body as it
// arrived, the refusal check of its text, and the output line splitter.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "main/kora/system/device_runner_message.h"
#include "sim/executor/command_policy.h"
#include "sim/executor/line_splitter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const CommandPolicy policy("/tmp/kora7-fuzz-root");
  DeviceRunnerQueueBuffer buffer;
  std::memset(&buffer, 0x5a, sizeof(buffer));  // stale bytes must not be read
  buffer.mtype = DeviceRunnerMessage::kRequestType;
  const size_t received = size < sizeof(buffer.body) ? size : sizeof(buffer.body);
  std::memcpy(buffer.body, data, received);
  DeviceRunnerMessage request;
  DecodeDeviceRunnerMessage(buffer, received, &request);
  if (request.text.size() > DeviceRunnerMessage::kTextSize) __builtin_trap();
  if (request.textTerminated) policy.Refusal(request.text);

  LineSplitter splitter(DeviceRunnerMessage::kMaxText);
  std::vector<std::string> lines;
  splitter.Feed(reinterpret_cast<const char*>(data), size, &lines);
  splitter.Finish(&lines);
  for (const std::string& line : lines) {
    DeviceRunnerMessage answer;
    answer.text = line;
    DeviceRunnerQueueBuffer out;
    if (!EncodeDeviceRunnerMessage(answer, &out)) __builtin_trap();  // every line must fit a message
  }
  return 0;
}
