// MicomPower: the power rules of the CAN path's micro-controller link, fed
// with each 'T' frame (ignition, measured supply, power source, main power
// lost):
//   - ten main-power-lost frames in a row: power-off at once;
//   - a supply whose average over the last 12 frames stays at or below 9.5 V
//     (21.5 V on a 24 V vehicle) for 10 s: power-off (low battery);
//   - ignition off, stable over three frames, for 10 s (parking): power-off;
//   - a pending shutdown or reboot request is passed to the micro-controller
//     (commands 5 and 6), again after 52 more frames while it stays pending.
// A gap of more than 2.5 s between frames starts the count of frames again
// and forgets a pending ignition-off time (a micro-controller that only
// answers the link's 2 s requests keeps its count). One power-off per run.
// Time is the steady time of the given Clock.
#ifndef FOMPKG_MICOM_POWER_H_
#define FOMPKG_MICOM_POWER_H_

#include <cstdint>
#include <vector>

#include "main/kora/base/clock.h"

namespace fompkg {

// What the power rules do outside themselves.
class MicomPowerActions {
 public:
  virtual ~MicomPowerActions() = default;
  virtual bool SendCommand(uint8_t command, uint16_t value) = 0;
  // The power-off device event (7) to the service thread.
  virtual void PowerOff() = 0;
  // mpkgMicomSetPowerInfo: the supply in millivolts, ignition on with main
  // power present.
  virtual void PublishPower(unsigned millivolts, bool ignitionOn) = 0;
};

class MicomPower {
 public:
  static constexpr int kMainPowerLostFrames = 10;
  static constexpr int kSamples = 12;
  static constexpr int64_t kGapMs = 2500;
  static constexpr int64_t kParkingMs = 10000;
  static constexpr int64_t kLowBatteryMs = 10000;
  static constexpr int kRequestRepeatFrames = 52;
  static constexpr uint8_t kAccessorySource = 8;
  static constexpr uint8_t kCommandSleepVoltage = 3;
  static constexpr uint8_t kCommandShutdown = 5;
  static constexpr uint8_t kCommandReboot = 6;

  enum Request { kNone = 0, kShutdown = 1, kReboot = 2 };

  MicomPower(const Clock& clock, MicomPowerActions& actions);

  // One 'T' frame's payload: ignition, voltage low and high byte
  // (millivolts as measured), power source, main-power-lost flag.
  void OnPowerInfo(uint8_t ignition, uint16_t measuredMv, uint8_t source, uint8_t mainPowerLost);
  // Sleep voltage for a 24 V (above 20 V) or 12 V supply; command 3.
  void SetSleepVoltage();
  void SetPendingRequest(Request request) { mPending = request; }
  void SetFactoryMode(bool on) { mFactoryMode = on; }
  // mpkgImgUpdate(false): the voltage samples start again.
  void ForgetSamples() { mSamples.clear(); }

  float supplyVoltage() const { return mSupplyVoltage; }
  float sleepVoltage() const { return mSleepVoltage; }
  bool powerOffRequested() const { return mPowerOffRequested; }
  uint8_t powerSource() const { return mPowerSource; }

 private:
  int CutOffLevel();
  void ParkingCheck(bool ignitionOn);
  bool HandleRequest();
  void StartPowerOff();
  int64_t NowMs() const;

  const Clock& mClock;
  MicomPowerActions& mActions;
  bool mFactoryMode = false;
  float mSupplyVoltage = 14.0f;
  float mSleepVoltage = 12.0f;
  uint8_t mPowerSource = 0;
  bool mMainPowerLost = false;
  std::vector<float> mSamples;  // V x 100
  bool mPowerOffRequested = false;
  bool mLastPowerOffRequested = false;
  int mMainPowerLostCount = 0;
  // Parking.
  bool mStoredIgnition = true;
  int64_t mIgnitionOffMs = 0;  // 0: none pending
  int64_t mLastFrameMs = 0;
  int mFrameCount = 0;
  bool mLastIgnition = true;
  int mStableCount = 0;
  int64_t mLowBatteryMs = 0;  // 0: timer not running
  // Requests to the micro-controller.
  Request mPending = kNone;
  Request mHandled = kNone;
  int mSameRequestFrames = 0;
};

}  // namespace fompkg

#endif  // FOMPKG_MICOM_POWER_H_
