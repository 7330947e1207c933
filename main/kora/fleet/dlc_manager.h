// DLCManager (thread "DLCMTh"): the fleet back-end of "FMSFormat" 2. It
// speaks the DLE-framed DLC protocol (DlcFrames, DlcDecoder) with a
// terminal on the fleet serial link: five 'y' 'T' settings reports at
// start, then a 'y' 'B' event status on each change to a non-zero status,
// after which a pending event snapshot goes out in acknowledged blocks.
// The terminal's 'y' 'A' settings command changes the settings and the
// clock, and may ask for a reboot.
//
// Threads: "DLCMTh" (Run: the 100 ms cycle, sends and waits), the serial
// link's worker (OnReadSerial: the decoder, the terminal's answers and
// commands). Every frame the box waits for is awaited on a fresh arrival
// (flags cleared before the send), on the injectable clock, and ends at
// once on Stop. A reboot the terminal asks for is carried out by "DLCMTh",
// never on the link's worker.
#ifndef MAIN_KORA_FLEET_DLC_MANAGER_H_
#define MAIN_KORA_FLEET_DLC_MANAGER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/fleet/dlc_decoder.h"
#include "main/kora/fleet/dlc_frames.h"
#include "main/kora/fleet/fleet_event_gate.h"
#include "main/kora/fleet/fleet_reader.h"
#include "main/kora/fleet/fms_ack_waiter.h"
#include "main/kora/fleet/serial_link.h"

class DLCManager : public DeviceThread, public Singleton<DLCManager>, public FleetReader {
 public:
  static constexpr int kCycleMs = 100;
  static constexpr int kReports = 5;
  static constexpr std::chrono::seconds kAckWait{60};
  // The 'y' 'A' command: type to sum.
  static constexpr size_t kCommandFrame = 26;

  // Snapshot states.
  enum SnapshotState { kIdle = 0, kStartSent, kReady, kBlockSent, kLastBlockSent, kEndSent };

  explicit DLCManager(const Clock& clock = Clock::System());
  ~DLCManager() override;

  DLCManager(const DLCManager&) = delete;
  DLCManager& operator=(const DLCManager&) = delete;

  int OnCreate() override;
  void OnDestroy() override;
  int OnInit() override { return 0; }
  void OnDeInit() override {}
  void Run() override;
  // Stops the link, wakes every wait and joins. 1.
  virtual int Stop();

  // The terminal's bytes (any delivery size); always 1.
  int OnReadSerial(const char* data, unsigned len) override;
  // Stored snapshots are not kept for this back-end.
  void saveImgSD(const std::string& /*path*/) {}

  // The 'y' 'T' report (payload from the 'y') at `utc`.
  std::array<uint8_t, DlcFrames::kReportSize> GenSettingReport(const std::tm& utc);
  // The event status byte into `status`; 1 when it differs from the last
  // one computed and is not 0.
  int GenBasicData(uint8_t* status);
  // Applies a 'y' 'A' command (`payload` from the 'y', 22 bytes).
  void ParseSetRx(const uint8_t* payload);
  // Sends the first pending snapshot file; true when the terminal took it
  // whole.
  bool SendSnapshot();
  bool SendDlcACKorNACK(bool ack);

  int snapshotState() const { return mSnapshotState.load(); }
  int reportsSent() const { return mReportsSent.load(); }

 private:
  void OnFrame(const uint8_t* frame, size_t len);
  void OnSnapshotAnswer(uint8_t sub);
  int Send(const std::vector<uint8_t>& frame);
  // Sends a frame whose answer is awaited: the flags are cleared first.
  bool SendAwaited(const std::vector<uint8_t>& frame);
  bool WaitForAcknowledge();
  bool WaitForRs232Ack();
  bool TransferSnapshot(const std::vector<uint8_t>& jpeg);
  void SendEventStatus(uint8_t status);

  const Clock& mClock;
  C11Mutex<std::mutex> mLoopLock{""};
  std::condition_variable mLoopCond;
  FmsAckWaiter mRs232Ack;
  FmsAckWaiter mAnswer;
  std::atomic<bool> mRs232AckFlag{false};
  std::atomic<bool> mAnswerFlag{false};
  std::atomic<int> mSnapshotState{kIdle};
  std::atomic<bool> mRebootRequested{false};
  std::atomic<int> mReportsSent{0};
  std::atomic<unsigned> mSpeed{0};

  // The decoder runs on the link's worker; "DLCMTh" resets it after a
  // transfer.
  std::mutex mRxLock;
  DlcDecoder mDecoder;
  SerialLink mSerial;

  FleetEventGate mEvents;  // loaded at construction
  uint8_t mLastEvent = 0;
};

#endif  // MAIN_KORA_FLEET_DLC_MANAGER_H_
