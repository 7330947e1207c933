// FMSManager: the generic fleet back-end (thread "FMSMTh"). It speaks the
// FMS link with the fleet terminal on its serial link (/dev/ttyS5) and,
// when "FMS" is on, on its TCP link: a status (or change) frame every
// 100 ms, its settings five times at start, snapshots and event clips in
// acknowledged blocks. It turns the warnings into JPEG snapshots, stored
// snapshots on the card and clip requests, and acts on what the terminal
// sends (FmsReceiverHandler): settings, clock and position, face IDs, a
// vehicle profile, firmware, commands.
//
// Each link reads into a receiver of its own; their handler calls share one
// lock. Work a frame asks that blocks or ends the process (importing a
// profile, installing firmware, formatting, rebooting) runs on "FMSMTh".
// Transfers hold the clip lock only to take a picture or a file (read
// into memory, deleted): a silent terminal never delays a warning.
#ifndef MAIN_KORA_FMS_MANAGER_H_
#define MAIN_KORA_FMS_MANAGER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main/kora/base/c11_mutex.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/device_thread.h"
#include "main/kora/base/singleton.h"
#include "main/kora/fleet/eth_etx_data.h"
#include "main/kora/fleet/fms_ack_waiter.h"
#include "main/kora/fleet/fms_frames.h"
#include "main/kora/fleet/fms_receiver.h"
#include "main/kora/fleet/snapshot_type.h"
#include "main/kora/fleet/tcp_link.h"
#include "main/kora/fleet/zk_share_data.h"

class SerialLink;

class FMSManager : public DeviceThread, public Singleton<FMSManager>, private FmsReceiverHandler {
 public:
  static constexpr int kSettingsFrames = 5;
  static constexpr int kClipRecords = 4;
  static constexpr size_t kMaxJpeg = 1 << 20;
  static constexpr int kSnapshotBlock = 1024;
  static constexpr int kClipBlock = 524288;
  static constexpr std::chrono::seconds kAckWait{10};
  static constexpr std::chrono::seconds kAckWaitSuntech{60};
  // A clip request the media library never answers is returned after this
  // long. A clip is 150 frames of the display's feed (10 s at 15 frames a
  // second), so a feed slowed by a busy board lengthens it well beyond 10 s.
  static constexpr std::chrono::seconds kClipTimeout{120};

  explicit FMSManager(const Clock& clock = Clock::System());
  ~FMSManager() override;

  FMSManager(const FMSManager&) = delete;
  FMSManager& operator=(const FMSManager&) = delete;

  int OnCreate() override;
  void Run() override;
  // Stops both links and the thread; 1.
  virtual int Stop();

  // The warnings' entries (warning thread).
  // Takes a picture of `kind` for the terminal (or, with clips chosen,
  // asks for a clip of it); false only when the algorithm gave no picture,
  // which the warning tries again.
  bool Snapshot(SANPSHOT_TYPE kind, bool still);
  // Takes a picture of `kind` into the card's snapshot store; true once the
  // store holds it. False when there is no store (or none for this
  // back-end), the algorithm gave no frame, a terminal is reading the store
  // or the write failed: the warning tries again later.
  bool SnapshotSD(SANPSHOT_TYPE kind);
  bool GetSnapShot() const { return mSnapshotPending.load(); }
  // The serial back-ends' pick of a pending snapshot (DLC, Geotab): the
  // first of `files` (device paths, in the caller's order) that exists is
  // read whole and deleted under the clip lock, so a transfer never holds
  // the warnings. kNone when none exists; kUnreadable when it could not be
  // read (deleted all the same). `taken` names the file found.
  enum class SnapshotTake { kNone, kTaken, kUnreadable };
  SnapshotTake TakeSnapshotFile(const char* const* files, size_t count, std::vector<uint8_t>* jpeg,
                                const char** taken);
  void SetSnapShotFalse() { mSnapshotPending.store(false); }
  // The current frame as the terminal's requested snapshot.
  void ReqSnapshot();
  // The media library's completion callback of a clip request.
  bool Callback(char* name, void* record);
  // Data of the companion camera for the terminal (format 0, serial).
  void InputZUNA_FMSData(const uint8_t* data, size_t length);
  // The oldest relay frame moved into `out`: 1, or 0 when none waits.
  int OutputZUNA_FMSData(eth_etx_data* out);
  // `out` cleared, then OutputZUNA_FMSData.
  int GenFmsZUNAData(eth_etx_data* out);
  void ClearZUNABuf();

  // For a developer at the console: the settings frame written once on the
  // serial link; the sizes and byte sums of the vehicle profile and the
  // firmware packages in /kora7/bin and the packages in /tmp/res (mode 0;
  // any other mode does nothing).
  void SettingDebug();
  void Debugging(int mode);

  // The frames (FmsFrames) filled from the state board and the settings.
  std::array<uint8_t, FmsFrames::kStatusSize> GenFmsData();
  // True when the change frame is to be sent (its byte differs from the
  // last one built and is not 0).
  bool GenFmsDataThin(std::array<uint8_t, FmsFrames::kChangeSize>* frame);
  std::array<uint8_t, FmsFrames::kSettingsSize> GenSettingData();
  bool newConfigTx(bool tcp);

  // Transfers, each block acknowledged; true when all went through.
  bool SendSnapshot();
  bool SendSnapshotSuntech(int block);
  bool SendMultiSnapshot();
  bool SendVideoClip();

  // The terminal's settings frames written back and saved.
  void ParseBasic(const uint8_t* frame);
  void newConfigRx(const uint8_t* frame);

  // The readers the links deliver to (tests feed them directly).
  FmsReceiver& SerialReceiver() { return mSerialReceiver; }
  FmsReceiver& TcpReceiver() { return mTcpReceiver; }

  // Clip records free and finished (test view).
  size_t FreeClipRecords() const;
  size_t FinishedClips() const;

 private:
  struct KindInfo;
  static const KindInfo& Kind(int kind);

  // FmsReceiverHandler.
  void OnAcknowledge(bool valid, uint8_t code) override;
  void OnSnapshotStoreRequest() override;
  void OnBasicSettings(const uint8_t* frame) override;
  void OnNewConfig(const uint8_t* frame) override;
  void OnCommand(uint8_t command, FmsLink link) override;
  void OnFaceIds(const uint8_t* data, size_t length, const uint8_t* name, uint8_t mode) override;
  void OnVehicleProfile(const uint8_t* data, size_t length) override;
  void OnFirmwareComplete(const std::string& path) override;
  void OnTrackerPosition(const FmsTrackerPosition& position) override;
  void OnRelay(const uint8_t* data, size_t length) override;
  void SendAck(FmsAckTarget target, uint8_t code) override;
  void SendTAck(FmsLink link, uint8_t result, uint16_t messageId) override;

  void LoadSettings();
  void Cycle(int cycle, int& serialSettings, int& tcpSettings);
  void RunQueuedWork();
  void Queue(std::function<void()> work);
  void WaitCycle(std::chrono::milliseconds wait);
  // Takes the picture of `mask` into the device path `file` (labelled
  // `event`; the saver resolves it under the root); false when the
  // algorithm has no frame.
  bool TakePicture(unsigned mask, const char* file, int event);
  // Moves the picture at `path` into the store as a record of `kind`; true
  // once stored. The file is deleted either way.
  bool SaveImgSD(int kind, const std::string& path);
  // Reads and deletes the first pending snapshot file, under the clip lock.
  bool TakePendingSnapshot(std::vector<uint8_t>* jpeg, uint8_t* code);
  bool SendBlocks(const std::vector<std::vector<uint8_t>>& frames, bool tcp, std::chrono::seconds wait,
                  const char* what);
  bool WaitForAcknowledge(std::chrono::seconds wait);
  void WriteOneRelayEntry();
  FmsEventInputs EventInputs();
  FmsSettingsInputs SettingsInputs();
  bool SetClockFrom(int year, int month, int day, int hour, int minute, int second);
  void ReturnStaleClip();
  void ResetReceivers();

  const Clock& mClock;
  C11Mutex<std::mutex> mRunMutex{"FMSRun"};
  std::condition_variable mRunCond;
  FmsAckWaiter mAck;

  // One lock for both receivers' handler calls.
  std::mutex mHandlerLock;
  FmsReceiver mSerialReceiver;
  FmsReceiver mTcpReceiver;
  std::unique_ptr<SerialLink> mSerial;
  TCPLink mTcp;

  // Held to take a picture or a file and to build a clip request.
  C11Mutex<std::mutex> mClipMutex{"FMSClip"};
  std::atomic<bool> mSnapshotPending{false};
  std::atomic<bool> mRequestedSnapshot{false};
  std::atomic<bool> mSnapshotStoreRequest{false};
  std::atomic<bool> mClipBusy{false};
  Clock::SteadyTime mClipSince;

  // Clip records: free (mvq), finished (vcq), the one in flight.
  mutable std::mutex mClipListLock;
  std::vector<std::unique_ptr<__ZkShareData>> mClipRecords;
  std::list<__ZkShareData*> mFreeClips;
  std::list<__ZkShareData*> mDoneClips;
  __ZkShareData* mClipInFlight = nullptr;

  std::mutex mRelayLock;
  std::deque<std::vector<uint8_t>> mRelay;

  std::mutex mWorkLock;
  std::deque<std::function<void()>> mWork;

  // Settings copied at construction.
  int mFormat = 0;
  int mBaudrate = 0;
  bool mTcpEnabled = false;
  uint8_t mClipMode = 0;
  std::array<bool, 10> mSnapshotEnables{};

  std::array<uint8_t, FmsFrames::kStatusSize> mStatus{};
  std::array<uint8_t, FmsFrames::kChangeSize> mChange{};
  bool mChangeToSend = false;
  uint8_t mLastChangeBits = 0;
  bool mAbsenceReported = false;
  std::atomic<bool> mClockSet{false};
};

#endif  // MAIN_KORA_FMS_MANAGER_H_
