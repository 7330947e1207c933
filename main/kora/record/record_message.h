// The recorder's messages: their numbers and one queued message.
#ifndef MAIN_KORA_RECORD_RECORD_MESSAGE_H_
#define MAIN_KORA_RECORD_RECORD_MESSAGE_H_

#include <cstdint>

// The recorder's message numbers.
enum __record_msgid_type : int {
  RECORD_MSG_START = 1,
  RECORD_MSG_STOP = 2,
  RECORD_MSG_NEW_NORMAL_FILE = 4,
  RECORD_MSG_EVENT_CLIP = 5,   // a shock
  RECORD_MSG_DSM_CLIP = 6,     // p1: the event code text ("DRO", "NF" ...)
  RECORD_MSG_SUBSTREAM_ON = 7,
  RECORD_MSG_SUBSTREAM_OFF = 8,
  RECORD_MSG_COMPANION_START = 9,
  RECORD_MSG_COMPANION_STOP = 10,
  RECORD_MSG_HOLD = 11,
  RECORD_MSG_TEST = 240,
  RECORD_MSG_INIT = 255,       // the SD card became ready
};

// One queued message. Only message 6 uses a parameter: p1 is the event
// code, a text that stays valid until the recorder handled it (the senders
// pass string constants).
struct __record_msg_type {
  uint32_t id;  // __record_msgid_type
  void* p1;
  void* p2;
  void* p3;
  void* p4;
};

#endif  // MAIN_KORA_RECORD_RECORD_MESSAGE_H_
