// FmsReceiver: the receive state machine of one FMS link (the serial and
// the TCP link each have one). It takes deliveries of any length (none,
// fewer or more bytes than asked), assembles the terminal's frames in a
// 9216-byte area, checks them and hands whole frames to the handler; its
// answer is how many bytes the frame in progress still needs (1..8192).
//
// Every declared length is bounded by the area before it is read: a frame
// that cannot fit is dropped without an answer (and ends a running
// firmware download). A firmware download is written to "/tmp/update.zip"
// (under the root, 0600) and dropped after 60 s without a block.
#ifndef MAIN_KORA_FLEET_FMS_RECEIVER_H_
#define MAIN_KORA_FLEET_FMS_RECEIVER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "main/kora/base/clock.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/fleet/fleet_reader.h"
#include "main/kora/fleet/fms_receiver_handler.h"

class FmsReceiver : public FleetReader {
 public:
  enum RX_STEPS : int {
    RX_STEPS_IDLE = 0,
    RX_STEPS_Q_HEAD = 1,
    RX_STEPS_SNAP_REQ = 2,
    RX_STEPS_TPKT_HEAD = 3,
    RX_STEPS_BASIC = 5,
    RX_STEPS_FACEID_HEAD = 10,
    RX_STEPS_FACEID_BODY = 11,
    RX_STEPS_ACK_RST = 21,
    RX_STEPS_VP_HEAD = 30,
    RX_STEPS_VP_BODY = 31,
    RX_STEPS_REQ_CMD = 32,
    RX_STEPS_FWUP_HEAD = 40,
    RX_STEPS_FWUP_BODY = 41,
    RX_STEPS_TPKT_LEN = 50,
    RX_STEPS_TPKT_BODY = 51,
    RX_STEPS_ZUNA_PKT = 100,
    RX_STEPS_ZUNA_BODY = 101,
    RX_STEPS_NEW_PKT = 200,
  };

  static constexpr size_t kAreaSize = 9216;
  static constexpr size_t kMaxRelayData = 4096;
  static constexpr size_t kMaxTPacket = 8226;
  static constexpr std::chrono::seconds kDownloadIdle{60};
  static constexpr const char* kFirmwarePath = "/tmp/update.zip";

  // Handler calls are made under `handlerLock`, shared by the owner's
  // receivers.
  FmsReceiver(FmsLink link, FmsReceiverHandler& handler, std::mutex& handlerLock,
              const Clock& clock = Clock::System());
  ~FmsReceiver() override;

  int OnReadSerial(const char* data, unsigned len) override;

  // Back to idle (an acknowledgement wait ran out, a transfer ended).
  void Reset();
  // True while a firmware download is open; drops one idle for 60 s.
  bool DownloadActive();
  // Ends a running download (the file is closed and removed).
  void DropDownload();

  RX_STEPS state() const { return mState; }

 private:
  // The step's frame is whole: check it, act, and set the next step (or
  // reset). The bytes the next step needs.
  size_t Step();
  size_t Expect(RX_STEPS state, size_t more);
  size_t ResetAndAsk();
  size_t QHead();
  size_t FirmwareHead();
  size_t FirmwareBody();
  size_t TrackerPacket();
  void DropDownloadLocked();
  bool OpenDownload();

  const FmsLink mLink;
  FmsReceiverHandler& mHandler;
  std::mutex& mHandlerLock;
  const Clock& mClock;

  std::array<uint8_t, kAreaSize> mArea{};
  size_t mLength = 0;
  size_t mNeed = 1;
  RX_STEPS mState = RX_STEPS_IDLE;

  // The firmware download in progress.
  UniqueFd mDownload;
  uint32_t mBlockLength = 0;
  uint32_t mTotalLength = 0;
  uint32_t mBlockIndex = 0;
  uint32_t mBlockCount = 0;
  uint64_t mWritten = 0;
  Clock::SteadyTime mLastBlock;
  std::atomic<bool> mDownloading{false};
};

#endif  // MAIN_KORA_FLEET_FMS_RECEIVER_H_
