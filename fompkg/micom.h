// fompkg::Micom: the looper-thread link to the CAN path's micro-controller on
// /dev/ttyVMS0 (921600 baud): the start-up handshake (version, serial, time,
// product type, super-capacitor; five tries 500 ms apart each), then a
// power-information request every 2 s whose 'T' answers feed MicomPower;
// 'U' frames found by MicomPacketAssembler, 'W' frames written whole.
#ifndef FOMPKG_MICOM_H_
#define FOMPKG_MICOM_H_

#include <cstddef>
#include <cstdint>

#include "fompkg/micom_firmware_transfer.h"
#include "fompkg/micom_packet.h"
#include "fompkg/micom_power.h"
#include "fompkg/micom_service.h"
#include "main/kora/base/clock.h"
#include "main/kora/base/lthread.h"
#include "main/kora/base/unique_fd.h"

namespace fompkg {

class Micom : public android::vexar::LThread, protected MicomPowerActions, protected MicomFirmwareTransfer::Link {
 public:
  static constexpr char kPort[] = "/dev/ttyVMS0";
  // Commands ('W' 'V' frames).
  enum Command : uint8_t {
    kCmdVersion = 0,
    kCmdUpdateFailed = 1,
    kCmdSleepVoltage = 3,
    kCmdPowerInfo = 4,
    kCmdShutdown = 5,
    kCmdReboot = 6,
    kCmdTime = 8,
    kCmdSuperCap = 9,
    kCmdSerial = 10,
    kCmdMessage5 = 11,
    kCmdTransferReboot = 13,
    kCmdProduct = 14,
  };
  // Handshake states; 6 is the steady state.
  static constexpr int kSteadyState = 6;
  static constexpr int kHandshakeTries = 5;
  static constexpr int64_t kAnswerWaitMs = 500;
  static constexpr int64_t kPowerInfoPeriodMs = 2000;

  Micom(const Clock& clock, MicomService& service);
  ~Micom() override;

  // Opens the port (921600 baud, raw, non-blocking): the descriptor, or
  // minus the error number.
  int Open(const char* path);
  bool IsOpen() const { return mPort.valid(); }
  int PortFd() const { return mPort.get(); }

  // Reads every waiting byte; each complete frame goes to OnPacket.
  virtual void PutPacket();
  virtual void OnPacket(const uint8_t* frame, size_t size);
  virtual void SetSleepVoltage();
  // One pass of the handshake / steady state (the thread loop's).
  void ProcessMicom();
  bool SendCommand(uint8_t command, uint16_t value) override;
  bool SendTime();
  // Message 4: checks /tmp/kora22.sparse and begins the firmware transfer,
  // which the thread loop then runs instead of the handshake.
  int Update();
  MicomFirmwareTransfer& transfer() { return mTransfer; }

  // What the link learnt (this thread's).
  int version() const { return mVersion; }
  int firmwarePosition() const { return mFirmwarePosition; }
  int mcuType() const { return mMcuType; }
  int superCap() const { return mSuperCap; }
  int handshakeState() const { return mState; }
  MicomPower& power() { return mPower; }

 protected:
  // The stop: samples forgotten, port closed, exit requested.
  void OnDestroy();
  void ClosePort() { mPort.Reset(); }
  int64_t NowMs() const;

  // MicomPowerActions.
  void PowerOff() override;
  void PublishPower(unsigned millivolts, bool ignitionOn) override;
  // MicomFirmwareTransfer::Link.
  bool Write(const uint8_t* bytes, size_t size) override;
  void UpdateStatus(int status) override;

  const Clock& mClock;
  MicomService& mService;
  UniqueFd mPort;
  MicomPacketAssembler mAssembler;
  MicomPower mPower;
  MicomFirmwareTransfer mTransfer;
  int mVersion = -1;
  int mFirmwarePosition = 0;
  bool mTimeAcknowledged = false;
  bool mSerialAcknowledged = false;
  int mSuperCap = -1;
  int mMcuType = 0;
  // The handshake.
  int mState = 0;
  int mRetries = 0;
  int64_t mRequestMs = 0;  // 0: no request pending

 private:
  bool StepDone(int state) const;
  void OnVersion(const uint8_t* payload);
  void OnProduct(const uint8_t* payload);
};

}  // namespace fompkg

#endif  // FOMPKG_MICOM_H_
