// TFMSTxManager (thread "TFMSTx"): the Teltonika link's transmitter and the
// builders of its messages. Builders complete a frame (MakeHeaderCrc) and
// queue it; every 50 ms the thread writes the oldest queued frame to the
// port descriptor given by setfd. The queue keeps at most 500 frames (the
// oldest makes room).
//
// Writes go out whole under the writer's lock, which also guards the
// descriptor: a frame the port does not take within 1 s is dropped (drops
// logged at most once a minute). A descriptor swap (the 0x82 rate change)
// holds this lock (LockWriter) across close, reopen and setfdLocked.
#ifndef MAIN_KORA_FLEET_TFMS_TX_MANAGER_H_
#define MAIN_KORA_FLEET_TFMS_TX_MANAGER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/fleet/tfms_file_manager.h"
#include "main/kora/fleet/tpacket.h"
#include "main/kora/fleet/tpacket_queue.h"

class TFMSTxManager : public DeviceThread, public Singleton<TFMSTxManager> {
 public:
  static constexpr size_t kQueueLimit = 500;
  static constexpr std::chrono::milliseconds kCycle{50};
  static constexpr std::chrono::seconds kWriteBound{1};
  static constexpr uint8_t kAck = 0xF5;
  static constexpr uint8_t kNack = 0xF6;
  static constexpr size_t kSerialNumberSize = 16;
  static constexpr size_t kEventReportPayload = 33;

  explicit TFMSTxManager(const Clock& clock = Clock::System());
  ~TFMSTxManager() override;

  TFMSTxManager(const TFMSTxManager&) = delete;
  TFMSTxManager& operator=(const TFMSTxManager&) = delete;

  int OnCreate() override;
  void Run() override;
  void Stop();

  // The port descriptor the frames go to (not owned).
  void setfd(int fd);
  // The writer's lock, held by whoever swaps the descriptor; setfdLocked
  // then sets the new one.
  std::unique_lock<std::mutex> LockWriter();
  void setfdLocked(int fd);

  // The transmit queue.
  void inputSendMessage(const char* data, int size);
  int getSendMessage(TPacket* out);
  void clearMessage();
  size_t QueuedFrames() const { return mQueue.Size(); }

  // Completes `packet` with `id` and queues it; false when it does not fit.
  bool Send(TPacket* packet, unsigned short id);

  // ACK (0xF5: command, 0, 0) and NACK (0xF6: command, 1, reason) of a
  // request, queued; DirectAckSend writes the ACK to the port at once.
  void AckSend(unsigned short id, uint8_t command, uint8_t flag, uint8_t reason);
  void NackSend(unsigned short id, uint8_t command, uint8_t flag, uint8_t reason);
  bool DirectAckSend(unsigned short id, uint8_t command);
  // Message 1: the wall clock in milliseconds since 1970.
  void TimeAndDateSend(unsigned short id);
  // Message 10: the serial number, at most 16 characters, zero-padded.
  void SerialNumSend(unsigned short id);
  // Message 0x09: the received frame with command 0x09 and a new CRC.
  void EchoBack(const TPacket* received);
  // Message 0x07: record `index` of the `count` the event index holds.
  void EvtInfoSend(unsigned short id, int count, int index, const evt_info_data& record);
  // Message 0x06: the basic settings and the report (versions, faces).
  void BasicSettingsSend(unsigned short id);
  // Message 0x00 (id 0): the event report of the board's current state.
  void EventSend();

  // Writes one whole frame now, under the writer's lock (the thread's and
  // DirectAckSend's path); false when the port did not take it in 1 s.
  bool WriteFrame(const uint8_t* data, size_t size);

 private:
  static void BuildAnswer(TPacket* packet, uint8_t code, uint8_t command, uint8_t flag, uint8_t reason);
  bool WriteFrameLocked(const uint8_t* data, size_t size);
  void NoteDrop(size_t size);

  const Clock& mClock;
  std::mutex mWriteLock;
  int mFd = -1;
  TPacketQueue mQueue{kQueueLimit};
  std::mutex mWakeLock;
  std::condition_variable mWake;
  TPacket mOut;
  // The last drop logged (at most one line a minute).
  bool mDropLogged = false;
  Clock::SteadyTime mLastDropLog;
  unsigned mDropsSinceLog = 0;
  // The position last logged by the event report (logged when it moves).
  double mReportedLatitude = 0;
  double mReportedLongitude = 0;
};

#endif  // MAIN_KORA_FLEET_TFMS_TX_MANAGER_H_
