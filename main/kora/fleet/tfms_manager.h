// TFMSManager (thread "TFMS"): the back-end of "FMSFormat" 6, serving a
// Teltonika unit on /dev/ttyS5. OnCreate opens the port (TFMSRxManager) at
// the "FMSBaudrate" rate and starts the receiver and the transmitter
// (TFMSTxManager); Run takes one received frame every 20 ms to
// ProcessMessage and runs its periodic work every 100 ms.
//
// Every 100 ms it reports the driver's state (message 0x00); the event
// index on the card (TFMSFileManager) is read by 0x7C and drained by 0x7E.
//
// ProcessMessage checks each request's CRC before acting (a bad one gets
// NACK 0; the unit's own ACK, NACK and echo frames are never answered) and
// the payload length a handler reads (a short one gets NACK 5).
#ifndef MAIN_KORA_FLEET_TFMS_MANAGER_H_
#define MAIN_KORA_FLEET_TFMS_MANAGER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/fleet/tfms_transfers.h"
#include "main/kora/fleet/tpacket.h"

class TFMSRxManager;
class TFMSTxManager;

class TFMSManager : public DeviceThread, public Singleton<TFMSManager> {
 public:
  static constexpr std::chrono::milliseconds kDispatchCycle{20};
  static constexpr std::chrono::milliseconds kTick{100};
  static constexpr std::chrono::milliseconds kReopenDelay{100};
  static constexpr std::chrono::milliseconds kRebootDelay{50};
  static constexpr const char* kRtcCommand = "hwclock --systohc -u";

  // NACK reasons.
  static constexpr uint8_t kNackCrc = 0;
  static constexpr uint8_t kNackTimeout = 2;
  static constexpr uint8_t kNackRefused = 5;

  // `runner` runs the transfers' file commands (default: RunCommand).
  explicit TFMSManager(const Clock& clock = Clock::System(),
                       std::function<int(const std::string&)> runner = &TFMSManager::RunCommand);
  ~TFMSManager() override;

  TFMSManager(const TFMSManager&) = delete;
  TFMSManager& operator=(const TFMSManager&) = delete;

  // Names the thread, opens the port and starts the receiver and the
  // transmitter (the back-end's start, before Start).
  int OnCreate() override;
  void Run() override;
  // Stops "TFMS", then the transmitter and the receiver (joined; a thread
  // parked in a reboot request is detached).
  void Stop();
  // Stops and deletes the back-end's threads and their objects.
  static void DeleteBackEnd();

  // Acts on one received frame (the dispatch of "TFMS").
  void ProcessMessage(TPacket* packet);
  // The periodic work: the event report while the port is open, the
  // transfers' time-outs.
  void Tick();

  TFMSTransfers& transfers() { return *mTransfers; }

  // Runs a command awaited through the simulated executor or the box's
  // runner (rm and mv of transfer files).
  static int RunCommand(const std::string& command);

 private:
  using Handler = void (TFMSManager::*)(const TPacket&);
  // What a bad CRC gets: NACK 0, silence (the unit's own answers), or the
  // handler's own count (a download block).
  enum class BadCrc { kNack, kIgnore, kHandler };
  struct Command {
    uint8_t code;
    const char* logName;     // null: nothing logged
    size_t minPayload;       // fewer payload bytes: NACK 5
    BadCrc badCrc;
    Handler handler;
  };
  static const Command kCommands[];

  void OnSetDateTime(const TPacket& packet);
  void OnGetDateTime(const TPacket& packet);
  void OnGetSerialNumber(const TPacket& packet);
  void OnEcho(const TPacket& packet);
  void OnBaudRate(const TPacket& packet);
  void OnReboot(const TPacket& packet);
  void OnGetBasicSettings(const TPacket& packet);
  void OnSetBasicSettings(const TPacket& packet);
  void OnEventListRequest(const TPacket& packet);
  void OnClearEvent(const TPacket& packet);
  void OnPictureRequest(const TPacket& packet);
  void OnVideoRequest(const TPacket& packet);
  void OnDownloadStart(const TPacket& packet);
  void OnDownloadBlock(const TPacket& packet);
  void OnFileRetryReq(const TPacket& packet);
  void OnAck(const TPacket& packet);
  void OnNack(const TPacket& packet);
  void OnIgnored(const TPacket& packet);

  // Closes and reopens the port at the rate of `index`, the transmitter's
  // descriptor swapped under its lock.
  void ReopenPort(int index);
  void WaitCycle(std::chrono::milliseconds wait);

  const Clock& mClock;
  std::unique_ptr<TFMSTransfers> mTransfers;
  std::mutex mWakeLock;
  std::condition_variable mWake;
  TPacket mPacket;
};

#endif  // MAIN_KORA_FLEET_TFMS_MANAGER_H_
