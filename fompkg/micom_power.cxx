/*
 * Turns each power-info frame into a published supply and ignition state, and calls StartPowerOff
 * when a rule fires. OnPowerInfo handles main-power loss itself, then calls ParkingCheck.
 * ParkingCheck samples the supply through CutOffLevel, passes pending requests through
 * HandleRequest and times ignition-off. It only sets mPowerOffRequested; OnPowerInfo starts the
 * power-off once that differs from mLastPowerOffRequested. mSleepVoltage stays 12 V until
 * SetSleepVoltage picks a level from the supply.
 */
#include "fompkg/micom_power.h"

#include <chrono>
#include <cstdio>

#include "main/kora/base/device_debug.h"

namespace fompkg {

namespace {
constexpr float kVoltsPerMv = 0.001f;
constexpr float kSupplyOffset = 0.8f;  // the diode before the measurement
constexpr float kVehicle24V = 20.0f;
constexpr float kCutOff12V = 9.5f;
constexpr float kCutOff24V = 21.5f;
constexpr float kSleep12V = 11.0f;
constexpr float kSleep24V = 23.0f;
constexpr uint16_t kSleep12VCommand = 10200;
constexpr uint16_t kSleep24VCommand = 22200;
constexpr int64_t kPowerOffSettleMs = 300;
}  // namespace

MicomPower::MicomPower(const Clock& clock, MicomPowerActions& actions) : mClock(clock), mActions(actions) {}

int64_t MicomPower::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(mClock.SteadyNow().time_since_epoch()).count();
}

void MicomPower::StartPowerOff() { mActions.PowerOff(); }

void MicomPower::OnPowerInfo(uint8_t ignition, uint16_t measuredMv, uint8_t source, uint8_t mainPowerLost) {
  mMainPowerLost = mainPowerLost != 0;
  if (mMainPowerLost) {
    // Counts lost frames in a row, and any frame with main power resets the count. On the tenth,
    // power-off starts at once and the rest of the frame is skipped.
    if (++mMainPowerLostCount >= kMainPowerLostFrames && !mPowerOffRequested) {
      DeviceDebug::Print(DeviceDebug::Default, "B+ : %d PowerOff :%d%s\n", 1, 0, "");
      // Recorded here too, so the next frame does not start it again.
      mPowerOffRequested = true;
      mLastPowerOffRequested = true;
      StartPowerOff();
      return;
    }
  } else {
    mMainPowerLostCount = 0;
  }

  // Runs before the voltage update below, so CutOffLevel samples the previous frame's supply (14 V
  // before the first frame).
  ParkingCheck(ignition != 0);

  // A measured 11200 mV gives 11.2 + 0.8 = 12.0 V, which is published as 12000.
  mSupplyVoltage = static_cast<float>(measuredMv) * kVoltsPerMv + kSupplyOffset;
  mPowerSource = source;
  mActions.PublishPower(static_cast<unsigned>(mSupplyVoltage * 1000.0f + 0.5f), ignition != 0 && !mMainPowerLost);

  if (mPowerOffRequested != mLastPowerOffRequested) {
    mLastPowerOffRequested = mPowerOffRequested;
    DeviceDebug::Print(DeviceDebug::Default, "Voltage : %f ign :%d%s\n", mSupplyVoltage, ignition, "");
    mClock.SleepFor(std::chrono::milliseconds(kPowerOffSettleMs));
    StartPowerOff();
  }
}

void MicomPower::SetSleepVoltage() {
  const bool vehicle24V = mSupplyVoltage > kVehicle24V;
  mSleepVoltage = vehicle24V ? kSleep24V : kSleep12V;
  mActions.SendCommand(kCommandSleepVoltage, vehicle24V ? kSleep24VCommand : kSleep12VCommand);
}

// Returns 0 for no action, 1 below the sleep voltage and 2 at or below the cut-off. From the
// twelfth sample on, each call averages the last twelve and drops the oldest. With an 11 V sleep
// voltage, an average of 10.0 V gives 1 and 9.4 V gives 2.
int MicomPower::CutOffLevel() {
  if (mPowerOffRequested) return 0;
  mSamples.push_back(mSupplyVoltage * 100.0f);
  if (mSamples.size() < static_cast<size_t>(kSamples)) return 0;
  float sum = 0;
  for (float sample : mSamples) sum += sample;
  const float average = sum / (100.0f * static_cast<float>(mSamples.size()));
  mSamples.erase(mSamples.begin());
  if (average >= mSleepVoltage) return 0;
  const float cutOff = mSleepVoltage > kVehicle24V ? kCutOff24V : kCutOff12V;
  return average <= cutOff ? 2 : 1;
}

bool MicomPower::HandleRequest() {
  if (mPending == kNone) return false;
  // A request equal to the one last sent is skipped on 52 calls and sent again on the 53rd. A
  // different request is sent at once.
  if (mPending == mHandled && mSameRequestFrames++ < kRequestRepeatFrames) return false;
  mHandled = mPending;
  mSameRequestFrames = 0;
  if (mPending == kShutdown) {
    std::printf("#2 micom cmd_req_shutdown\n");
    DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: micom cmd_req_shutdown\n", "FOMicom", "CheckParking", __LINE__);
    DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: CMD_REQ_SHUTDOWN\n", "FOMicom", "CheckParking", __LINE__);
    mActions.SendCommand(kCommandShutdown, 1);
  } else {
    std::printf("#2 micom cmd_req_reboot\n");
    DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: micom cmd_req_reboot\n", "FOMicom", "CheckParking", __LINE__);
    mActions.SendCommand(kCommandReboot, 1);
  }
  return true;
}

void MicomPower::ParkingCheck(bool ignitionOn) {
  const int level = CutOffLevel();
  const int64_t now = NowMs();
  // After a gap, the three-frame warm-up starts again and a pending ignition-off is dropped, so
  // parking timing restarts from the next off.
  if (mLastFrameMs != 0 && now - mLastFrameMs > kGapMs) {
    mFrameCount = 0;
    if (!mStoredIgnition && mIgnitionOffMs != 0) {
      mIgnitionOffMs = 0;
      mStoredIgnition = true;
    }
  }
  mLastFrameMs = now;

  // The first level-2 frame starts the timer, and power-off is requested once it has run more than
  // 10 s. Parking logic is skipped meanwhile, and any other level stops the timer.
  if (level == 2) {
    if (mLowBatteryMs == 0) mLowBatteryMs = now;
    if (!mPowerOffRequested && now - mLowBatteryMs > kLowBatteryMs) {
      std::printf("#1 SERVICE_POWER_OFF 2\n");
      DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: SERVICE_POWER_OFF 2\n", "FOMicom", "CheckParking", __LINE__);
      mPowerOffRequested = true;
    }
    return;
  }
  mLowBatteryMs = 0;
  if (mPowerOffRequested) return;

  if (mFrameCount == 0) {
    mFrameCount = 1;
    mLastIgnition = ignitionOn;
    return;
  }
  // Counts equal readings in a row, capped at 3. After an on, the readings off, off, off give 1,
  // 2, 3.
  mStableCount = ignitionOn == mLastIgnition ? (mStableCount < 3 ? mStableCount + 1 : 3) : 1;
  mLastIgnition = ignitionOn;
  if (mFrameCount == 1) {
    mFrameCount = 2;
    return;
  }
  mFrameCount = 3;

  if (HandleRequest()) return;
  if (mStableCount < 3) return;
  // With ignition unchanged, parking power-off comes once off has held more than kParkingMs since
  // it was accepted, outside factory mode. mPowerSource only picks the log text.
  if (ignitionOn == mStoredIgnition) {
    if (!mFactoryMode && !ignitionOn && mIgnitionOffMs != 0 && !mPowerOffRequested &&
        now - mIgnitionOffMs > kParkingMs) {
      const bool accessory = mPowerSource == kAccessorySource;
      DeviceDebug::Print(DeviceDebug::Default, accessory ? "%s:%s:%d: micom power off (acc)\n"
                                                         : "%s:%s:%d: micom power off (none)\n",
                         "FOMicom", "CheckParking", __LINE__);
      DeviceDebug::Print(DeviceDebug::Default, "%s:%s:%d: SERVICE_POWER_OFF %d\n", "FOMicom", "CheckParking", __LINE__,
                         accessory ? 1 : 0);
      mPowerOffRequested = true;
    }
    return;
  }
  // On an accepted change, turning on clears the voltage samples and turning off starts the
  // parking timer.
  if (ignitionOn) {
    mSamples.clear();
  } else {
    mIgnitionOffMs = now;
  }
  mStoredIgnition = ignitionOn;
}

}  // namespace fompkg
