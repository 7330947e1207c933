// GeotabManager (thread "GeotabMTh"): the fleet back-end of "FMSFormat" 3,
// an add-on of a Geotab telematics unit on the fleet serial link
// (GeotabFrames, GeotabReceiver). Before the unit's handshake it sends 'U'
// once a second; afterwards, every 100 ms, one control frame for each
// driver-monitoring condition that changed, a heartbeat every tenth
// cycle, a pending event snapshot as an "image/jpeg" MIME message and,
// when the unit asked ("getconfig"), the settings as "text/config". It
// answers "ping", takes a new configuration (GeotabConfigAssembler; saved,
// then a reboot after 1 s) and the unit's clock, position, speed and
// engine speed.
//
// Threads: "GeotabMTh" (Run: sends and waits), the serial link's worker
// (OnReadSerial: the receive steps, which also answer requests and
// acknowledge configuration blocks). Every frame of the unit is checked
// before anything in it is used. Acknowledgement waits run on the
// injectable clock and end at once on Stop; a configuration transfer idle
// for 20 s is dropped. The reboot is carried out by "GeotabMTh".
#ifndef MAIN_KORA_FLEET_GEOTAB_MANAGER_H_
#define MAIN_KORA_FLEET_GEOTAB_MANAGER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/fleet/fleet_event_gate.h"
#include "main/kora/fleet/fleet_reader.h"
#include "main/kora/fleet/fms_ack_waiter.h"
#include "main/kora/fleet/geotab_config_assembler.h"
#include "main/kora/fleet/geotab_frames.h"
#include "main/kora/fleet/geotab_receiver.h"
#include "main/kora/fleet/serial_link.h"
#include "main/kora/fleet/tcp_link.h"

class GeotabManager : public DeviceThread,
                      public Singleton<GeotabManager>,
                      public FleetReader,
                      private GeotabReceiver::Handler {
 public:
  static constexpr int kCycleMs = 100;
  static constexpr int kSyncCycleMs = 1000;
  static constexpr int kHeartbeatCycles = 10;
  // 201 waits of 100 ms.
  static constexpr std::chrono::milliseconds kAckWait{20100};
  static constexpr std::chrono::seconds kConfigIdle{20};
  static constexpr std::chrono::seconds kRebootPause{1};
  static constexpr long kClockTolerance = 5;

  // Configuration transfer states.
  enum ConfigState { kNoTransfer = 0, kConfigRequested = 1, kConfigReceiving = 2 };

  // `requestReboot` asks the service thread for the orderly reboot (tests
  // record it instead).
  explicit GeotabManager(const Clock& clock = Clock::System(), std::function<void()> requestReboot = {});
  ~GeotabManager() override;

  GeotabManager(const GeotabManager&) = delete;
  GeotabManager& operator=(const GeotabManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  int OnInit() override { return 0; }
  void OnDeInit() override {}
  void Run() override;
  // Stops both links, wakes every wait and joins. 1.
  virtual int Stop();

  // The unit's bytes (any delivery size); the bytes the step still needs.
  int OnReadSerial(const char* data, unsigned len) override;

  // The eight conditions now (drowsiness, distraction, yawning, phone,
  // smoking, device error, camera covered, driver not listed).
  std::array<bool, GeotabFrames::kEvents> GenEvent();
  // Sends a control frame for each condition that changed; the frames sent.
  int checkEvent();
  bool SendSnapshot();
  bool SendConfig();
  void SendAck(const std::string& json);

  bool handshake() const { return mHandshake.load(); }
  int configState() const { return mConfigState.load(); }

 private:
  // GeotabReceiver::Handler (the link's worker).
  void OnHandshakeRequest() override;
  void OnFrame(uint8_t type, const uint8_t* frame, size_t len) override;

  void CheckMIME(const uint8_t* frame, size_t len);
  void HandleRequest(const GeotabMimeBlock& block);
  void RecvConfig(const GeotabMimeBlock& block);
  void GetData_GEOTAP(const uint8_t* frame, size_t len);
  void EndConfigTransfer();
  void DropIdleConfigTransfer();
  int Send(const GeotabFrame& frame);
  // Sends MIME blocks, each acknowledged; false at the first that is not.
  bool SendAcknowledged(const std::vector<GeotabFrame>& blocks);
  bool WaitForAcknowledge();

  const Clock& mClock;
  std::function<void()> mRequestReboot;
  C11Mutex<std::mutex> mLoopLock{""};
  std::condition_variable mLoopCond;
  FmsAckWaiter mAck;

  // The receive steps run on the link's worker; "GeotabMTh" resets them
  // after a snapshot.
  std::mutex mRxLock;
  GeotabReceiver mReceiver;
  GeotabConfigAssembler mConfig;  // under mRxLock
  Clock::SteadyTime mLastConfigBlock;  // under mRxLock

  // Bytes of the TCP link: the unit speaks only on the serial line.
  class DroppingReader : public FleetReader {
   public:
    int OnReadSerial(const char*, unsigned) override { return 1; }
  } mTcpReader;
  TCPLink mTcp;
  SerialLink mSerial;

  std::atomic<bool> mHandshake{false};
  std::atomic<bool> mClockSet{false};
  std::atomic<int> mConfigState{kNoTransfer};
  std::atomic<bool> mRebootRequested{false};
  std::atomic<unsigned> mSpeed{0};

  FleetEventGate mEvents;  // loaded at construction
  // The last value sent of each condition; -1 before the first.
  std::array<int, GeotabFrames::kEvents> mLastSent;
};

#endif  // MAIN_KORA_FLEET_GEOTAB_MANAGER_H_
