// The sending end of the ZodiTech packet queue: ZodiManager sends one
// queued packet to the server (and, for an event packet, uploads its clip).
#ifndef MAIN_KORA_FLEET_ZODI_PACKET_SENDER_H_
#define MAIN_KORA_FLEET_ZODI_PACKET_SENDER_H_

class ZodiPacketSender {
 public:
  virtual ~ZodiPacketSender() = default;
  // 1 when the packet is done (it leaves its queue), 0 when it stays queued
  // for another try.
  virtual int sendPkt(char* packet, int length) = 0;
};

#endif  // MAIN_KORA_FLEET_ZODI_PACKET_SENDER_H_
