/*
 * Sorts each received answer by decoding it: a failed decode is malformed, text equal to
 * "complete" ends the exchange, and anything else is an output line. IsComplete runs the same test
 * without storing anything.
 */
#include "main/kora/system/device_runner_replies.h"

DeviceRunnerReplies::Reply DeviceRunnerReplies::Take(const DeviceRunnerQueueBuffer& buffer, size_t received) {
  DeviceRunnerMessage message;
  if (!DecodeDeviceRunnerMessage(buffer, received, &message)) return Reply::kMalformed;
  if (message.text == DeviceRunnerMessage::kComplete) return Reply::kComplete;
  // Beyond 150 lines the message still counts as a line, so the caller keeps reading until
  // complete.
  if (Count() < kMaxLines) mLines.emplace_back(message.text);
  return Reply::kLine;
}

bool DeviceRunnerReplies::IsComplete(const DeviceRunnerQueueBuffer& buffer, size_t received) {
  DeviceRunnerMessage message;
  return DecodeDeviceRunnerMessage(buffer, received, &message) && message.text == DeviceRunnerMessage::kComplete;
}

const DeviceString* DeviceRunnerReplies::Line(int index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return &mLines[static_cast<size_t>(index)];
}
