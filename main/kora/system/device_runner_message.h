// The message of the command queue (System V key 17) between DeviceRunner
// and the command executor. On the queue a message is the `long` type
// followed by a 1044-byte body:
//
//   body offset  width  field
//   0            4      0
//   4            4      reply type (1: the type answers are sent with)
//   8            4      want-output (1: send the output lines, 0: none)
//   12           4      0
//   16           1028   text, NUL-terminated: the command of a request, one
//                       output line or "complete" in an answer
//
// The body has the same layout on the 32-bit box and on 64-bit machines
// (only the width of the leading `long` differs). It is encoded and decoded
// field by field (little-endian words, as on the box); a received body is
// read only as far as it arrived.
#ifndef MAIN_KORA_DEVICE_RUNNER_MESSAGE_H_
#define MAIN_KORA_DEVICE_RUNNER_MESSAGE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct DeviceRunnerMessage {
  static constexpr key_t kQueueKey = 17;
  static constexpr long kRequestType = 2;
  static constexpr long kReplyType = 1;

  static constexpr size_t kReserved0Offset = 0;
  static constexpr size_t kReplyTypeOffset = 4;
  static constexpr size_t kWantOutputOffset = 8;
  static constexpr size_t kReserved1Offset = 12;
  static constexpr size_t kTextOffset = 16;
  static constexpr size_t kTextSize = 1028;
  static constexpr size_t kBodySize = 1044;
  // The longest text a message carries (the field keeps its terminator).
  static constexpr size_t kMaxText = kTextSize - 1;

  // The text that ends every exchange.
  static constexpr char kComplete[] = "complete";

  long type = 0;
  uint32_t replyType = 0;
  uint32_t wantOutput = 0;
  std::string text;
  // False when the received text field held no NUL within its bytes.
  bool textTerminated = true;
};

// The body's fixed layout, as the box's programs declare it; kept next to
// the codec so the offsets above are checked against a real record.
struct DeviceRunnerBody {
  uint32_t reserved0;
  uint32_t replyType;
  uint32_t wantOutput;
  uint32_t reserved1;
  char text[DeviceRunnerMessage::kTextSize];
};
static_assert(offsetof(DeviceRunnerBody, reserved0) == DeviceRunnerMessage::kReserved0Offset, "body layout");
static_assert(offsetof(DeviceRunnerBody, replyType) == DeviceRunnerMessage::kReplyTypeOffset, "body layout");
static_assert(offsetof(DeviceRunnerBody, wantOutput) == DeviceRunnerMessage::kWantOutputOffset, "body layout");
static_assert(offsetof(DeviceRunnerBody, reserved1) == DeviceRunnerMessage::kReserved1Offset, "body layout");
static_assert(offsetof(DeviceRunnerBody, text) == DeviceRunnerMessage::kTextOffset, "body layout");
static_assert(sizeof(DeviceRunnerBody) == DeviceRunnerMessage::kBodySize, "body size");
static_assert(DeviceRunnerMessage::kTextOffset + DeviceRunnerMessage::kTextSize == DeviceRunnerMessage::kBodySize,
              "text closes the body");

// What msgsnd and msgrcv move: the type and the raw body (size kBodySize).
struct DeviceRunnerQueueBuffer {
  long mtype;
  unsigned char body[DeviceRunnerMessage::kBodySize];
};
static_assert(offsetof(DeviceRunnerQueueBuffer, body) == sizeof(long), "the body follows the type");

// Fills the whole buffer (zeroed first). False, buffer zeroed, when the text
// is longer than kMaxText or holds a NUL.
bool EncodeDeviceRunnerMessage(const DeviceRunnerMessage& message, DeviceRunnerQueueBuffer* buffer);

// Reads the `received` body bytes of a buffer that msgrcv filled (received
// is clamped to kBodySize). Missing words read as 0; the text runs to its
// first NUL within the received bytes. False when not even the text's first
// byte arrived (message left with an empty, unterminated text).
bool DecodeDeviceRunnerMessage(const DeviceRunnerQueueBuffer& buffer, size_t received, DeviceRunnerMessage* message);

#endif  // MAIN_KORA_DEVICE_RUNNER_MESSAGE_H_
