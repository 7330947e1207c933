// fompkg::DeviceCan, the looper thread "DeviceCan" of the CAN path: reads the
// vehicle bus on can0, decodes speed, engine speed, turn signals, brake and
// seat belt (VehicleSignalDecoder, the _CAN_DATA settings) into the shared
// state board, watches for a silent bus (CAN time-out diagnosis, one reboot
// once data returns) and puts the driver-monitoring state on the bus as two
// status frames (DsmStatusFrames), at most one pair per 100 ms, paced by the
// vehicle's speed frames.
//
// Other threads reach it only through the mpkg entry points: the transmit
// flag and the two factors are atomics that this thread reads on each frame;
// mpkgCanRefresh hands message 0 over synchronously.
#ifndef FOMPKG_DEVICE_CAN_H_
#define FOMPKG_DEVICE_CAN_H_

#include <utils/Singleton.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "fompkg/can.h"
#include "fompkg/dsm_status_frames.h"
#include "main/kora/base/clock.h"
#include "main/kora/config/calib_conf.h"
#include "main/kora/serial/vehicle_link_service.h"
#include "main/kora/serial/vehicle_signal_decoder.h"

namespace fompkg {

class DeviceCan : public android::Singleton<DeviceCan>, public Can {
 public:
  static constexpr int kRefreshMessage = 0;
  static constexpr int kPollTimeoutMs = 100;
  static constexpr int kMaxFilters = 10;
  static constexpr int kStatusPeriodMs = 100;
  // Poll time-outs (100 ms each) before a silent bus is reported.
  static constexpr int kSilentPolls = 102;
  // Frames that count as "data arrived"; frames after a time-out that
  // restart the box.
  static constexpr int kFramesForData = 10;
  static constexpr int kFramesForReboot = 101;
  static constexpr uint32_t kCanTimeoutDiagnosis = 16;
  static constexpr uint32_t kCalibSavedMagic = 0xF00050;
  // SharedData::GetUseGeotap bit: that back-end supplies speed and engine
  // speed.
  static constexpr char kGeotabSuppliesSpeed = 0x10;

  // Reads the CAN settings; starts nothing.
  DeviceCan();
  DeviceCan(const Clock& clock, VehicleLinkService& service);
  ~DeviceCan() override;

  // Opens the raw socket with the receive filter of the settings (done by
  // readyToRun on the thread).
  bool OpenBus();
  android::status_t readyToRun() override;
  void onEvent(int fd, int events, void* data) override;
  void onTimeOut() override;
  void onMessage(int what) override;

  int RecvSocketCanRaw(canfd_frame* frame) override;
  // Message 0: re-reads the settings and installs the new receive filter.
  virtual int RawSockRefresh();
  virtual int CloseSocketCanRaw();

  // mpkgTxStart: status frames allowed or not (any thread).
  void CanTxStart(bool on) { mTxAllowed.store(on); }
  // mpkgSetSpeedFactor / mpkgSetRpmFactor: re-read one factor setting (any
  // thread); this thread applies it to the next frame.
  void SetSpeedFactor();
  void SetRpmFactor();
  void SendMessage(unsigned what);

  // One received record (the kernel's can_frame or canfd_frame) as the
  // socket delivered it; false when it is no record (dropped).
  bool HandleRecord(const uint8_t* record, size_t size);

  const std::vector<can_filter>& filters() const { return mFilters; }
  bool TimeoutReported() const { return mTimeoutReported; }

 private:
  void SetCanData();
  void AddFilter(uint32_t id);
  void ApplyPendingFactors();
  void RawParser(uint32_t id, const uint8_t* data, size_t length);
  // True when the signal's bytes lie within the frame's `length`.
  bool Within(VehicleSignal signal, size_t length) const;
  void CarSpeed(const uint8_t* data);
  void RpmSignal(const uint8_t* data);
  void BitSignal(VehicleSignal signal, const uint8_t* data);
  void CountRelayFrame();
  void PaceStatusFrames();
  void MakeTxPacket();
  DsmStatus ReadStatus() const;
  bool SendStatusFrame(uint32_t id, const uint8_t data[DsmStatusFrames::kDataBytes]);

  const Clock& mClock;
  VehicleLinkService& mService;
  VehicleSignalDecoder mDecoder;
  // The settings block the decoder was configured from (the factors follow
  // mpkgSetSpeedFactor / mpkgSetRpmFactor).
  _CAN_DATA mCanData{};
  uint8_t mLastSpeed = 0;
  bool mFactoryMode = false;  // nothing sets it on this path
  bool mTimeoutReported = false;
  bool mRebootRequested = false;
  int mRelayFrames = 0;
  std::vector<can_filter> mFilters;
  bool mFdSeen = false;
  std::atomic<bool> mTxAllowed{false};
  uint8_t mTxEnabled = 0;
  uint32_t mTxId1 = 0;
  uint32_t mTxId2 = 0;
  bool mTxIdRefused = false;
  int64_t mLastTxMs = 0;  // steady ms, 0 = none yet
  int mPollTimeouts = 0;
  std::atomic<int32_t> mPendingSpeedFactor{0};
  std::atomic<int32_t> mPendingRpmFactor{0};
  std::atomic<bool> mFactorsPending{false};
};

}  // namespace fompkg

#endif  // FOMPKG_DEVICE_CAN_H_
