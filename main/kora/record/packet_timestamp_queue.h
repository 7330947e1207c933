// The encoded-packet queues whose oldest key packet dates a new recording
// file: CodecManager's Get...PacketTimestamp calls, one per queue.
#ifndef MAIN_KORA_RECORD_PACKET_TIMESTAMP_QUEUE_H_
#define MAIN_KORA_RECORD_PACKET_TIMESTAMP_QUEUE_H_

enum class PacketTimestampQueue {
  kNor,         // GetNorPacketTimestamp: normal recording, front channel
  kNorRear,     // GetNorRearPacketTimestamp: normal recording, rear channel
  kPre,         // GetPrePacketTimestamp: driver-monitoring pre-record
  kPreEvt,      // GetPreEvtPacketTimestamp: event pre-record, front channel
  kPreEvtRear,  // GetPreEvtRearPacketTimestamp: event pre-record, rear channel
};

// The call's name, for log and test lines ("GetNorRearPacketTimestamp").
inline const char* PacketTimestampCallName(PacketTimestampQueue queue) {
  switch (queue) {
    case PacketTimestampQueue::kNor: return "GetNorPacketTimestamp";
    case PacketTimestampQueue::kNorRear: return "GetNorRearPacketTimestamp";
    case PacketTimestampQueue::kPre: return "GetPrePacketTimestamp";
    case PacketTimestampQueue::kPreEvt: return "GetPreEvtPacketTimestamp";
    case PacketTimestampQueue::kPreEvtRear: return "GetPreEvtRearPacketTimestamp";
  }
  return "GetPacketTimestamp";
}

#endif  // MAIN_KORA_RECORD_PACKET_TIMESTAMP_QUEUE_H_
