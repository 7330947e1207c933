// The power rules of the micro-controller link on a driven clock: parking
// power-off, ignition back on in time, low battery, main power lost, the
// published supply voltage, pending shutdown and reboot requests.
#include "fompkg/micom_power.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace fompkg {
namespace {

using std::chrono::milliseconds;

class RecordingActions : public MicomPowerActions {
 public:
  bool SendCommand(uint8_t command, uint16_t value) override {
    commands.push_back(std::to_string(command) + " " + std::to_string(value));
    return true;
  }
  void PowerOff() override { ++powerOffs; }
  void PublishPower(unsigned millivolts, bool ignitionOn) override {
    lastMv = millivolts;
    lastIgnition = ignitionOn;
  }
  std::vector<std::string> commands;
  int powerOffs = 0;
  unsigned lastMv = 0;
  bool lastIgnition = false;
};

// 12.0 V as the micro-controller measures it (less the 0.8 V offset).
constexpr uint16_t k12V = 11200;

class MicomPowerTest : public ::testing::Test {
 protected:
  // `count` 'T' frames `periodMs` apart; the time of the first power-off
  // (ms after the first frame) or -1.
  long Frames(int count, int periodMs, uint8_t ignition, uint16_t mv = k12V, uint8_t mainLost = 0) {
    long at = -1;
    for (int i = 0; i < count; ++i) {
      const int before = actions.powerOffs;
      power.OnPowerInfo(ignition, mv, 0, mainLost);
      if (at < 0 && actions.powerOffs > before) at = Elapsed();
      clock.Advance(milliseconds(periodMs));
    }
    return at;
  }
  long Elapsed() const {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(clock.SteadyNow() - start).count());
  }

  FakeClock clock;
  Clock::SteadyTime start = clock.SteadyNow();
  RecordingActions actions;
  MicomPower power{clock, actions};
};

TEST_F(MicomPowerTest, SupplyVoltageIsPublished) {
  power.OnPowerInfo(1, k12V, 0, 0);
  EXPECT_EQ(actions.lastMv, 12000u);
  EXPECT_TRUE(actions.lastIgnition);
  EXPECT_FLOAT_EQ(power.supplyVoltage(), 12.0f);
  power.OnPowerInfo(1, k12V, 0, 1);
  EXPECT_FALSE(actions.lastIgnition);  // main power lost
  power.OnPowerInfo(0, k12V, 8, 0);
  EXPECT_FALSE(actions.lastIgnition);
  EXPECT_EQ(power.powerSource(), 8);
}

TEST_F(MicomPowerTest, IgnitionOffPowersOffOnceAfterTenSeconds) {
  for (int period : {500, 2000}) {
    FakeClock localClock;
    RecordingActions localActions;
    MicomPower local(localClock, localActions);
    const Clock::SteadyTime begin = localClock.SteadyNow();
    long at = -1;
    for (int i = 0; i < 40000 / period; ++i) {
      const int before = localActions.powerOffs;
      local.OnPowerInfo(0, k12V, 0, 0);
      if (at < 0 && localActions.powerOffs > before) {
        at = static_cast<long>(std::chrono::duration_cast<milliseconds>(localClock.SteadyNow() - begin).count());
      }
      localClock.Advance(milliseconds(period));
    }
    EXPECT_EQ(localActions.powerOffs, 1) << period;
    // The ignition-off time is noted at the fourth frame (the first two
    // only start the count, the third makes it stable... the fourth sees it
    // differ from the stored state), then more than 10 s (plus the 300 ms the
    // link lets the frame settle).
    const long stable = 3L * period;
    EXPECT_GT(at, stable + 10000) << period;
    EXPECT_LE(at, stable + 10000 + period + 300) << period;
  }
}

TEST_F(MicomPowerTest, IgnitionBackOnInTimeCancels) {
  Frames(18, 500, 0);  // off from 0 to 8.5 s
  Frames(40, 500, 1);  // on again at 9 s
  EXPECT_EQ(actions.powerOffs, 0);
}

TEST_F(MicomPowerTest, LongGapForgetsTheIgnitionOffTime) {
  Frames(6, 500, 0);
  clock.Advance(milliseconds(3000));  // the micro-controller was silent
  Frames(18, 500, 0);                 // 9 s of frames: the count starts again
  EXPECT_EQ(actions.powerOffs, 0);
  Frames(10, 500, 0);
  EXPECT_EQ(actions.powerOffs, 1);
}

TEST_F(MicomPowerTest, LowBatteryPowersOffAfterTenSeconds) {
  // 9.4 V measured: 8600 mV before the offset. The supply of a frame joins
  // the samples with the next frame.
  const long at = Frames(60, 500, 1, 8600);
  EXPECT_EQ(actions.powerOffs, 1);
  // Twelve samples (the 13th frame), then more than 10 s.
  EXPECT_GT(at, 12 * 500 + 10000);
  EXPECT_LE(at, 12 * 500 + 10000 + 500 + 300);
}

TEST_F(MicomPowerTest, SlightlyLowBatteryDoesNotPowerOff) {
  Frames(60, 500, 1, 10400);  // 11.2 V: below the sleep voltage, above 9.5 V
  EXPECT_EQ(actions.powerOffs, 0);
}

TEST_F(MicomPowerTest, MainPowerLostPowersOffExactlyOnce) {
  Frames(9, 500, 1, k12V, 1);
  EXPECT_EQ(actions.powerOffs, 0);
  Frames(1, 500, 1, k12V, 1);
  EXPECT_EQ(actions.powerOffs, 1);
  Frames(30, 500, 1, k12V, 1);
  Frames(30, 500, 0, k12V, 0);
  EXPECT_EQ(actions.powerOffs, 1);
}

TEST_F(MicomPowerTest, InterruptedMainPowerLossStartsTheCountAgain) {
  Frames(9, 500, 1, k12V, 1);
  Frames(1, 500, 1, k12V, 0);
  Frames(9, 500, 1, k12V, 1);
  EXPECT_EQ(actions.powerOffs, 0);
}

TEST_F(MicomPowerTest, PendingRequestsGoToTheMicroController) {
  Frames(3, 500, 1);
  power.SetPendingRequest(MicomPower::kShutdown);
  Frames(1, 500, 1);
  EXPECT_EQ(actions.commands, std::vector<std::string>{"5 1"});
  Frames(52, 500, 1);
  EXPECT_EQ(actions.commands.size(), 1u);
  Frames(1, 500, 1);
  EXPECT_EQ(actions.commands, (std::vector<std::string>{"5 1", "5 1"}));
  power.SetPendingRequest(MicomPower::kReboot);
  Frames(1, 500, 1);
  EXPECT_EQ(actions.commands.back(), "6 1");
}

TEST_F(MicomPowerTest, SleepVoltageFollowsTheSupply) {
  power.SetSleepVoltage();
  EXPECT_FLOAT_EQ(power.sleepVoltage(), 11.0f);
  power.OnPowerInfo(1, 23200, 0, 0);  // 24.0 V
  power.SetSleepVoltage();
  EXPECT_FLOAT_EQ(power.sleepVoltage(), 23.0f);
  EXPECT_EQ(actions.commands, (std::vector<std::string>{"3 10200", "3 22200"}));
}

TEST_F(MicomPowerTest, FactoryModeNeverParks) {
  power.SetFactoryMode(true);
  Frames(60, 500, 0);
  EXPECT_EQ(actions.powerOffs, 0);
}

}  // namespace
}  // namespace fompkg
