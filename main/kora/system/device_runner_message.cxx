/*
 * Converts a DeviceRunnerMessage to and from the raw buffer that msgsnd and msgrcv move. Encoding
 * zeroes the buffer, rejects unusable text, then writes the four words and the text in layout
 * order. Decoding clamps the received count, reads the words, and takes the text up to its first
 * NUL within the bytes that arrived.
 */
#include "main/kora/system/device_runner_message.h"

#include <cstring>

#include "main/kora/base/byte_reader.h"
#include "main/kora/base/byte_writer.h"

constexpr char DeviceRunnerMessage::kComplete[];

bool EncodeDeviceRunnerMessage(const DeviceRunnerMessage& message, DeviceRunnerQueueBuffer* buffer) {
  std::memset(buffer, 0, sizeof(*buffer));
  // The longest accepted text has 1027 characters and ends at body byte 1042. That leaves byte
  // 1043, zeroed above, as its terminator.
  if (message.text.size() > DeviceRunnerMessage::kMaxText ||
      message.text.find('\0') != std::string::npos) {
    return false;
  }
  buffer->mtype = message.type;
  ByteWriter writer(buffer->body, sizeof(buffer->body));
  writer.Le32(0);
  writer.Le32(message.replyType);
  writer.Le32(message.wantOutput);
  writer.Le32(0);
  writer.Bytes(message.text.data(), message.text.size());
  // The rest of the text field stays zero: the terminator.
  return writer.ok();
}

bool DecodeDeviceRunnerMessage(const DeviceRunnerQueueBuffer& buffer, size_t received, DeviceRunnerMessage* message) {
  if (received > DeviceRunnerMessage::kBodySize) received = DeviceRunnerMessage::kBodySize;
  message->type = buffer.mtype;
  ByteReader reader(buffer.body, received);
  reader.Le32();
  message->replyType = reader.Le32();
  message->wantOutput = reader.Le32();
  // A short body leaves the reader failed: the missing words read as 0.
  message->text.clear();
  if (received <= DeviceRunnerMessage::kTextOffset) {
    message->textTerminated = false;
    return false;
  }
  const char* text = reinterpret_cast<const char*>(buffer.body + DeviceRunnerMessage::kTextOffset);
  const size_t available = received - DeviceRunnerMessage::kTextOffset;
  const size_t length = strnlen(text, available);
  message->text.assign(text, length);
  // With 20 bytes received, available is 4; a field with no NUL in those 4 bytes gives a
  // 4-character text flagged unterminated.
  message->textTerminated = length < available;
  return true;
}
