// MicomFirmwareTransfer: the micro-controller's firmware update, a
// stop-and-wait exchange on its line (timing on the given Clock):
//   1 start   'W' 'U' '1' 's' '_'; the micro-controller says ready ('Q');
//             2.5 s after the start frame the header follows
//   2 header  the header block until acknowledged ('X' 5, block 0)
//   3 data    block k until acknowledged ('X' 5, k), then k + 1 after at
//             most 101 ms; after the last, the finish block
//   4 done    the micro-controller reports the result ('R')
// A step unanswered within 2.5 s, or answered wrongly, is sent again; more
// than five such retries abandon the transfer with status 3 (failed) and
// the link goes back to its power requests.
#ifndef FOMPKG_MICOM_FIRMWARE_TRANSFER_H_
#define FOMPKG_MICOM_FIRMWARE_TRANSFER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "fompkg/micom_firmware.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/unique_fd.h"

namespace fompkg {

class MicomFirmwareTransfer {
 public:
  // What the transfer does on the link.
  class Link {
   public:
    virtual ~Link() = default;
    virtual bool Write(const uint8_t* bytes, size_t size) = 0;
    virtual bool SendCommand(uint8_t command, uint16_t value) = 0;
    // mpkgMicomSetUpdateStatus: 3 failed, 4 done.
    virtual void UpdateStatus(int status) = 0;
  };

  enum State { kStart = 1, kHeader = 2, kData = 3, kFinished = 4 };
  static constexpr int kMaxRetries = 5;
  static constexpr int64_t kAnswerWaitMs = 2500;
  static constexpr int64_t kNextBlockMs = 101;
  static constexpr int kAccepted = 5;
  static constexpr int kStatusFailed = 3;
  static constexpr int kStatusDone = 4;
  static constexpr uint8_t kCmdUpdateFailed = 1;

  MicomFirmwareTransfer(const Clock& clock, Link& link);

  // Message 4: checks the new image against `micomVersion`; true when the
  // transfer begins. Otherwise the sparse image is removed and status 3
  // reported.
  bool Update(int micomVersion, int firmwarePosition);
  // Expands and checks the image; the new-firmware flag (cleared first, so
  // an earlier good image never lets a later bad one through).
  bool NewFirmwareCheck(int micomVersion);
  // One step of the exchange (the thread loop's, while running()).
  void Process();
  bool running() const { return mRunning; }
  int state() const { return mState; }
  int block() const { return mBlock; }

  // The micro-controller's answers.
  void OnReady();
  void OnAck(uint8_t code, uint8_t block);
  void OnResult(bool succeeded);
  // The link stops: the image file is closed.
  void Close() { mFile.Reset(); }

 private:
  int64_t NowMs() const;
  bool TimedOut(int64_t now) const { return now - mRequestMs >= kAnswerWaitMs; }
  bool Retry(const char* format);
  void Abandon();
  bool PreUpdate();
  bool SendData();
  void SendFinish();
  void SendStart();
  void ProcessData(int64_t now);

  const Clock& mClock;
  Link& mLink;
  int mBlock = 0;
  int mAckBlock = 0;
  int mResponse = -1;  // -1: none since taken
  int mAckCount = 0;
  bool mRunning = false;
  bool mReady = false;
  int mPages = 0;
  UniqueFd mFile;
  bool mHeaderAcked = false;
  bool mNewFirmware = false;
  std::string mPath;
  int mState = kFinished;
  int mPosition = 0;
  int mRetries = 0;
  int64_t mRequestMs = 0;  // 0: nothing pending (send again)
};

}  // namespace fompkg

#endif  // FOMPKG_MICOM_FIRMWARE_TRANSFER_H_
