// NotifyVibratorManager on a driven clock with a recording command sender:
// pulse pairs from the settings, hold times, priorities, the phone, smoking
// and seat-belt windows and the companion double pulses; and its thread.
#include "main/kora/warning/notify_vibrator_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/config/config_manager.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait_bound.h"
#include "tests/support/waitable_list.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Writes = std::vector<std::string>;

// "cmdsystemecho timer > '/sys/class/leds/vibrator/trigger'" -> "trigger=timer".
std::string Written(const std::string& command) {
  const std::string prefix = "cmdsystemecho ";
  if (command.compare(0, prefix.size(), prefix) != 0) return "not a cmdsystem echo: " + command;
  const size_t arrow = command.find(" > ");
  std::string value = command.substr(prefix.size(), arrow - prefix.size());
  if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
  std::string path = command.substr(arrow + 3);
  if (path.size() >= 2 && path.front() == '\'') path = path.substr(1, path.size() - 2);
  const std::string folder = "/sys/class/leds/vibrator/";
  const size_t at = path.rfind(folder);
  if (at == std::string::npos) return "outside the vibrator: " + command;
  return path.substr(at + folder.size()) + "=" + value;
}

Writes OnWrites(uint32_t on, uint32_t off) {
  return {"trigger=timer", "delay_off=" + std::to_string(off), "delay_on=" + std::to_string(on)};
}
const Writes kOff = {"trigger=none"};
const Writes kShot = {"trigger=oneshot", "invert=1"};
const Writes kShotOff = {"trigger=oneshot", "invert=0"};

Writes Join(std::initializer_list<Writes> parts) {
  Writes all;
  for (const Writes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class NotifyVibratorManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf = ConfigManager::Instance()->GetCalibConf();
    // Every kind vibrates in mode 1 ({300, 200}) unless a test says other.
    CalibDsm& d = conf->DSM;
    for (CalibWarning* w : {&d.Drowsiness, &d.Distraction, &d.Yawning, &d.Smoking, &d.Phone, &d.Headdown}) {
      w->Vibration = 1;
    }
    d.Seatbelt.Vibration = 1;
    conf->Miscellaneous.cam_blk_vibration = 1;
    conf->Miscellaneous.drow_vibration = 1;
  }
  void TearDown() override {
    manager.reset();
    ConfigManager::Destroy();
  }

  NotifyVibratorManager& Manager() {
    if (!manager) {
      manager =
          std::make_unique<NotifyVibratorManager>([this](const std::string& c) { recorder.Add(Written(c)); }, clock);
    }
    return *manager;
  }
  // Drops the manager (which switches the motor off) and what it wrote.
  void Fresh() {
    manager.reset();
    recorder.Take();
  }
  // Posts a state and lets the manager take it, as its thread would.
  Writes Post(KORA_NOTIFY_STATE state) {
    Manager().SetVibratorState(state);
    Manager().ProcessPosted();
    return recorder.Take();
  }
  Writes TickAfter(milliseconds elapsed) {
    clock.Advance(elapsed);
    Manager().Tick();
    return recorder.Take();
  }

  calib_conf* conf = nullptr;
  FakeClock clock;
  WaitableList<std::string> recorder;  // the writes, as Written gives them
  std::unique_ptr<NotifyVibratorManager> manager;
};

TEST_F(NotifyVibratorManagerTest, PairsFromModesAndTimerCodes) {
  struct Case {
    uint8_t mode;
    int32_t onCode;
    int32_t offCode;
    uint32_t on;
    uint32_t off;
  };
  const Case cases[] = {
      {1, 0, 0, 300, 200},  {2, 0, 0, 1000, 500}, {3, 0, 0, 2000, 500}, {4, 0, 0, 300, 0},
      {4, 1, 2, 500, 1000}, {4, 6, 6, 3000, 3000}, {4, 7, 7, 0, 0},     {4, 7, 3, 0, 1500},
      {4, -1, 0, 0, 0},     {0, 1, 1, 0, 0},       {5, 1, 1, 0, 0},     {255, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    conf->DSM.Distraction.Vibration = c.mode;
    conf->DSM.dist_vibration_on = c.onCode;
    conf->DSM.dist_vibration_off = c.offCode;
    NotifyVibratorManager fresh([](const std::string&) {}, clock);
    const NotifyVibratorManager::Pair pair = fresh.GetPair(NotifyVibratorManager::kPairDistraction);
    EXPECT_EQ(pair.on, c.on) << "mode " << int(c.mode) << " codes " << c.onCode << "/" << c.offCode;
    EXPECT_EQ(pair.off, c.off) << "mode " << int(c.mode) << " codes " << c.onCode << "/" << c.offCode;
  }
}

TEST_F(NotifyVibratorManagerTest, DrowsinessAndAbsenceTakeTheirOwnGroupsTimerCodes) {
  conf->DSM.Drowsiness.Vibration = 4;
  conf->DSM.drow_vibration_on = 1;
  conf->DSM.drow_vibration_off = 1;
  conf->Miscellaneous.drow_vibration = 4;
  conf->Miscellaneous.drow_vibration_on = 2;
  conf->Miscellaneous.drow_vibration_off = 3;
  conf->Miscellaneous.cam_blk_vibration = 2;
  NotifyVibratorManager& m = Manager();
  EXPECT_EQ(m.GetPair(NotifyVibratorManager::kPairDrowsiness).on, 500u);
  EXPECT_EQ(m.GetPair(NotifyVibratorManager::kPairDrowsiness).off, 500u);
  EXPECT_EQ(m.GetPair(NotifyVibratorManager::kPairAbsence).on, 1000u);
  EXPECT_EQ(m.GetPair(NotifyVibratorManager::kPairAbsence).off, 1500u);
  EXPECT_EQ(m.GetPair(NotifyVibratorManager::kPairCameraBlocked).on, 1000u);
  EXPECT_EQ(m.GetPair(NotifyVibratorManager::kPairCameraBlocked).off, 500u);
}

TEST_F(NotifyVibratorManagerTest, ActionPriorityAndHoldOfEachStateFromIdle) {
  struct Case {
    KORA_NOTIFY_STATE state;
    VIBRATOR_ACTION action;
    VIBRATOR_PRIORITY priority;
    int64_t hold;  // every pair is {300, 200}
  };
  const Case cases[] = {
      {KORA_NOTIFY_ABSENCE, VIBRATOR_ABSENCE, VIBRATOR_PRIORITY_SEATBELT, 990},
      {KORA_NOTIFY_DISTRACTION_1, VIBRATOR_DISTRACTION, VIBRATOR_PRIORITY_DISTRACTION_1, 490},
      {KORA_NOTIFY_DISTRACTION_2, VIBRATOR_DISTRACTION, VIBRATOR_PRIORITY_DISTRACTION_2, 490},
      {KORA_NOTIFY_HEADDOWN_1, VIBRATOR_DISTRACTION, VIBRATOR_PRIORITY_HEADDOWN_1, 490},
      {KORA_NOTIFY_HEADDOWN_2, VIBRATOR_DISTRACTION, VIBRATOR_PRIORITY_HEADDOWN_1, 490},  // 4 from idle
      {KORA_NOTIFY_DROWSINESS_1, VIBRATOR_DROWSINESS, VIBRATOR_PRIORITY_DROWSINESS_1, 490},
      {KORA_NOTIFY_DROWSINESS_2, VIBRATOR_DROWSINESS, VIBRATOR_PRIORITY_DROWSINESS_2, 490},
      {KORA_NOTIFY_YAWNING_1, VIBRATOR_YAWNING, VIBRATOR_PRIORITY_YAWNING_1, 990},
      {KORA_NOTIFY_YAWNING_2, VIBRATOR_YAWNING, VIBRATOR_PRIORITY_YAWNING_2, 990},
      {KORA_NOTIFY_SMOKING, VIBRATOR_SMOKING, VIBRATOR_PRIORITY_SMOKING, 490},
      {KORA_NOTIFY_PHONE, VIBRATOR_PHONE, VIBRATOR_PRIORITY_PHONE, 990},
      {KORA_NOTIFY_SEATBELT, VIBRATOR_SEATBELT, VIBRATOR_PRIORITY_SEATBELT, 500},
      {KORA_NOTIFY_CAMERA_BLOCKED, VIBRATOR_CAMERA_BLOCKED, VIBRATOR_PRIORITY_CAMERA_BLOCKED, 990},
      {KORA_NOTIFY_COMPANION_1, VIBRATOR_COMPANION_1, VIBRATOR_PRIORITY_COMPANION, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state));
    Fresh();
    const Writes started = Post(c.state);
    EXPECT_EQ(Manager().GetAction(), c.action);
    EXPECT_EQ(Manager().GetPriority(), c.priority);
    EXPECT_EQ(Manager().GetHoldTime(), c.hold);
    EXPECT_EQ(started, c.action == VIBRATOR_COMPANION_1 ? kShot : OnWrites(300, 200));
  }
}

TEST_F(NotifyVibratorManagerTest, ARunningActionGivesWayOnlyToAHigherNumber) {
  struct Case {
    KORA_NOTIFY_STATE running;
    KORA_NOTIFY_STATE next;
    bool replaced;
  };
  const Case cases[] = {
      {KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_DROWSINESS_1, true},   // 7 > 1
      {KORA_NOTIFY_DROWSINESS_1, KORA_NOTIFY_DISTRACTION_2, false},  // 1 < 7
      {KORA_NOTIFY_DISTRACTION_1, KORA_NOTIFY_DISTRACTION_1, false}, // not higher
      {KORA_NOTIFY_SMOKING, KORA_NOTIFY_PHONE, true},
      {KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_HEADDOWN_2, true},     // 3 while running
      {KORA_NOTIFY_HEADDOWN_1, KORA_NOTIFY_HEADDOWN_2, false},       // 3 < 4
      {KORA_NOTIFY_PHONE, KORA_NOTIFY_COMPANION_3, true},
      // Seat belt, absence and camera blocked start only from idle.
      {KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_SEATBELT, false},
      {KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_ABSENCE, false},
      {KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_CAMERA_BLOCKED, false},
      // Nothing changes a running action.
      {KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_NONE, false},
      {KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_NO_WARNING, false},
      {KORA_NOTIFY_DISTRACTION_2, KORA_NOTIFY_CALIBRATION, false},
  };
  conf->DSM.Drowsiness.Vibration = 2;  // {1000, 500}, to tell the pulses apart
  conf->DSM.Phone.Vibration = 3;       // {2000, 500}
  for (const Case& c : cases) {
    SCOPED_TRACE("running " + std::to_string(c.running) + ", then " + std::to_string(c.next));
    Fresh();
    Post(c.running);
    const VIBRATOR_ACTION before = Manager().GetAction();
    const Writes writes = Post(c.next);
    if (c.replaced) {
      EXPECT_FALSE(writes.empty());
    } else {
      EXPECT_EQ(writes, Writes{});
      EXPECT_EQ(Manager().GetAction(), before);
    }
  }
  Fresh();
  Post(KORA_NOTIFY_DISTRACTION_2);
  EXPECT_EQ(Post(KORA_NOTIFY_DROWSINESS_1), OnWrites(1000, 500));
  EXPECT_EQ(Manager().GetAction(), VIBRATOR_DROWSINESS);
}

TEST_F(NotifyVibratorManagerTest, DisabledStatesAndUnknownStatesStartNothing) {
  conf->DSM.Smoking.Vibration = 0;
  EXPECT_EQ(Post(KORA_NOTIFY_SMOKING), Writes{});
  LogCapture log;
  EXPECT_EQ(Post(static_cast<KORA_NOTIFY_STATE>(99)), Writes{});
  EXPECT_TRUE(log.Contains("notify_vibrator_manager:ProcessVibratorState:"));
  EXPECT_TRUE(log.Contains(": error: unsupported vibrator status 99\n"));
  EXPECT_EQ(Manager().GetAction(), VIBRATOR_IDLE);
}

TEST_F(NotifyVibratorManagerTest, HoldExpiryTurnsTheMotorOffAndFreesLowerPriorities) {
  EXPECT_EQ(Post(KORA_NOTIFY_DROWSINESS_1), OnWrites(300, 200));  // hold 490
  EXPECT_EQ(TickAfter(milliseconds(490)), Writes{});
  EXPECT_EQ(TickAfter(milliseconds(1)), kOff);
  EXPECT_EQ(Manager().GetAction(), VIBRATOR_IDLE);
  EXPECT_EQ(TickAfter(milliseconds(100)), Writes{});
  // Idle: the lowest priority starts again.
  EXPECT_EQ(Post(KORA_NOTIFY_DISTRACTION_2), OnWrites(300, 200));
}

TEST_F(NotifyVibratorManagerTest, AZeroPairEndsAtTheNextTick) {
  conf->DSM.Distraction.Vibration = 5;  // enabled, but no pattern: {0, 0}
  EXPECT_EQ(Post(KORA_NOTIFY_DISTRACTION_1), OnWrites(0, 0));
  EXPECT_EQ(Manager().GetHoldTime(), -10);
  EXPECT_EQ(TickAfter(milliseconds(0)), kOff);
  // Nothing is left blocking lower priorities.
  EXPECT_EQ(Post(KORA_NOTIFY_DISTRACTION_2), OnWrites(0, 0));
}

// The warning pass posts a state every second, most often one that asks
// nothing of the motor; a thread that had no time to look in between must
// still start the warning posted before it.
TEST_F(NotifyVibratorManagerTest, AWarningNotYetTakenOutlivesTheNextPassAndTheEndOfAHold) {
  for (KORA_NOTIFY_STATE nothing : {KORA_NOTIFY_NONE, KORA_NOTIFY_NO_WARNING, KORA_NOTIFY_CALIBRATION}) {
    SCOPED_TRACE("then " + std::to_string(nothing));
    Fresh();
    Manager().SetVibratorState(KORA_NOTIFY_CAMERA_BLOCKED);
    Manager().SetVibratorState(nothing);
    Manager().ProcessPosted();
    EXPECT_EQ(recorder.Take(), OnWrites(300, 200));
    EXPECT_EQ(Manager().GetAction(), VIBRATOR_CAMERA_BLOCKED);
  }
  // Posted while the running action's hold ends: the thread's look ends the
  // hold first, then takes the post.
  Fresh();
  Post(KORA_NOTIFY_DROWSINESS_1);  // hold 490 ms
  Manager().SetVibratorState(KORA_NOTIFY_CAMERA_BLOCKED);
  EXPECT_EQ(TickAfter(milliseconds(491)), kOff);
  Manager().ProcessPosted();
  EXPECT_EQ(recorder.Take(), OnWrites(300, 200));
  EXPECT_EQ(Manager().GetAction(), VIBRATOR_CAMERA_BLOCKED);
}

TEST_F(NotifyVibratorManagerTest, PhoneWindowThirtySeconds) {
  EXPECT_EQ(Post(KORA_NOTIFY_PHONE), OnWrites(300, 200));  // 0 s: taken
  TickAfter(seconds(2));                                    // its hold ends
  EXPECT_EQ(TickAfter(seconds(8)), Writes{});
  EXPECT_EQ(Post(KORA_NOTIFY_PHONE), Writes{});             // 10 s: dropped
  EXPECT_EQ(TickAfter(seconds(21)), Writes{});
  EXPECT_EQ(Post(KORA_NOTIFY_PHONE), OnWrites(300, 200));   // 31 s: taken
}

TEST_F(NotifyVibratorManagerTest, SmokingAndSeatbeltWindowsFiveSecondsEach) {
  EXPECT_FALSE(Post(KORA_NOTIFY_SMOKING).empty());
  TickAfter(seconds(1));
  EXPECT_FALSE(Post(KORA_NOTIFY_SEATBELT).empty());  // a window of its own
  TickAfter(seconds(1));
  EXPECT_EQ(Post(KORA_NOTIFY_SMOKING), Writes{});     // 2 s after the last
  TickAfter(seconds(3));
  EXPECT_FALSE(Post(KORA_NOTIFY_SMOKING).empty());    // 5 s after
}

TEST_F(NotifyVibratorManagerTest, TheFirstPhoneStateSoonAfterBootIsTaken) {
  clock.Advance(-seconds(995));  // 5 s of steady time since boot
  EXPECT_EQ(Post(KORA_NOTIFY_PHONE), OnWrites(300, 200));
  TickAfter(seconds(2));
  EXPECT_FALSE(Post(KORA_NOTIFY_SEATBELT).empty());
}

TEST_F(NotifyVibratorManagerTest, CompanionDoublePulseTimings) {
  // Pattern 2 (action 7): off at 250 ms, the second pulse 500 ms later, the
  // end after 1000 ms.
  EXPECT_EQ(Post(KORA_NOTIFY_COMPANION_2), kShot);
  EXPECT_EQ(TickAfter(milliseconds(249)), Writes{});
  EXPECT_EQ(TickAfter(milliseconds(1)), kShotOff);
  EXPECT_EQ(TickAfter(milliseconds(499)), Writes{});
  EXPECT_EQ(TickAfter(milliseconds(1)), kShot);
  EXPECT_EQ(TickAfter(milliseconds(250)), Writes{});
  EXPECT_EQ(TickAfter(milliseconds(1)), Join({kShotOff, kOff}));
  EXPECT_EQ(Manager().GetAction(), VIBRATOR_IDLE);
  EXPECT_EQ(TickAfter(milliseconds(500)), Writes{});

  // Pattern 4 (action 9): off at 350, again at 650, end after 950.
  EXPECT_EQ(Post(KORA_NOTIFY_COMPANION_4), kShot);
  EXPECT_EQ(TickAfter(milliseconds(350)), kShotOff);
  EXPECT_EQ(TickAfter(milliseconds(300)), kShot);
  EXPECT_EQ(TickAfter(milliseconds(301)), Join({kShotOff, kOff}));

  // Pattern 1 (action 6): one pulse, off after its 2000 ms hold.
  EXPECT_EQ(Post(KORA_NOTIFY_COMPANION_1), kShot);
  EXPECT_EQ(TickAfter(milliseconds(2000)), Writes{});
  EXPECT_EQ(TickAfter(milliseconds(1)), kOff);
}

// A thread that looks late (held up by an executor slow on every write)
// gives each step of a double pulse late, none left out: the steps come in
// their order, each at least its on-time distance after the one before.
TEST_F(NotifyVibratorManagerTest, ALateThreadDelaysTheDoublePulsesStepsAndLeavesNoneOut) {
  struct Step {
    Writes writes;
    int64_t atLeastAfterPrevious;  // ms after the step before (the first after the post)
  };
  struct Case {
    KORA_NOTIFY_STATE state;
    std::vector<Step> steps;
  };
  const Writes kEnd = Join({kShotOff, kOff});
  const Case cases[] = {
      {KORA_NOTIFY_COMPANION_2, {{kShotOff, 250}, {kShot, 500}, {kEnd, 251}}},
      // Pattern 3's second pulse would come after its end: one pulse.
      {KORA_NOTIFY_COMPANION_3, {{kShotOff, 1000}, {kEnd, 101}}},
      {KORA_NOTIFY_COMPANION_4, {{kShotOff, 350}, {kShot, 300}, {kEnd, 301}}},
  };
  for (const Case& c : cases) {
    for (const int period : {50, 400, 650, 1200}) {
      SCOPED_TRACE("state " + std::to_string(c.state) + ", a look every " + std::to_string(period) + " ms");
      Fresh();
      ASSERT_EQ(Post(c.state), kShot);
      int64_t elapsed = 0;
      int64_t previous = 0;
      std::vector<Writes> given;
      for (int look = 0; look < 50 && Manager().GetAction() != VIBRATOR_IDLE; ++look) {
        elapsed += period;
        Writes writes = TickAfter(milliseconds(period));
        if (writes.empty()) continue;
        const size_t index = given.size();
        if (index < c.steps.size()) {
          EXPECT_GE(elapsed - previous, c.steps[index].atLeastAfterPrevious) << "step " << index;
        }
        given.push_back(std::move(writes));
        previous = elapsed;
      }
      std::vector<Writes> expected;
      for (const Step& step : c.steps) expected.push_back(step.writes);
      EXPECT_EQ(given, expected);
      EXPECT_EQ(Manager().GetAction(), VIBRATOR_IDLE);
    }
  }

  // One look on time, then one long stall: the second pulse still comes,
  // and the end only after it.
  Fresh();
  ASSERT_EQ(Post(KORA_NOTIFY_COMPANION_2), kShot);
  EXPECT_EQ(TickAfter(milliseconds(250)), kShotOff);
  EXPECT_EQ(TickAfter(milliseconds(1050)), kShot);  // 1300 ms: past the on-time end
  EXPECT_EQ(TickAfter(milliseconds(250)), Writes{});
  EXPECT_EQ(TickAfter(milliseconds(1)), kEnd);
}

TEST_F(NotifyVibratorManagerTest, ThreadTakesEachPostAndSwitchesOffAtTheEnd) {
  manager = std::make_unique<NotifyVibratorManager>([this](const std::string& c) { recorder.Add(Written(c)); },
                                                    Clock::System());
  ASSERT_EQ(manager->Start(0, 0), 0);
  manager->SetVibratorState(KORA_NOTIFY_DROWSINESS_2);
  ASSERT_TRUE(recorder.WaitForCount(3));
  EXPECT_EQ(recorder.Take(), OnWrites(300, 200));
  // The hold (490 ms) ends on the thread's own.
  ASSERT_TRUE(recorder.WaitForCount(1));
  EXPECT_EQ(recorder.Take(), kOff);
  manager.reset();
  EXPECT_EQ(recorder.Take(), kOff);  // the motor is off after the manager
}

TEST_F(NotifyVibratorManagerTest, StoppingTheThreadMidPulseSwitchesTheMotorOff) {
  // The shut-down only tells the thread to stop; the manager stays until
  // the power goes.
  conf->DSM.Drowsiness.Vibration = 4;  // timer codes: 3 s on, 3 s off, held 6 s
  conf->DSM.drow_vibration_on = 6;
  conf->DSM.drow_vibration_off = 6;
  manager = std::make_unique<NotifyVibratorManager>([this](const std::string& c) { recorder.Add(Written(c)); },
                                                    Clock::System());
  ASSERT_EQ(manager->Start(0, 0), 0);
  manager->SetVibratorState(KORA_NOTIFY_DROWSINESS_2);
  ASSERT_TRUE(recorder.WaitForCount(3, WaitBound()));
  EXPECT_EQ(recorder.Take(), OnWrites(3000, 3000));
  manager->ThreadStop();
  ASSERT_TRUE(recorder.WaitForCount(1, WaitBound())) << "the motor pulses on";
  EXPECT_EQ(recorder.Take(), kOff);
  manager.reset();
  EXPECT_TRUE(recorder.Take().empty()) << "switched off once";
}

TEST_F(NotifyVibratorManagerTest, AStalledExecutorDoesNotHoldUpPosts) {
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool open = false;
  int sent = 0;
  manager = std::make_unique<NotifyVibratorManager>(
      [&](const std::string&) {
        std::unique_lock<std::mutex> lock(gateMutex);
        ++sent;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
      },
      Clock::System());
  ASSERT_EQ(manager->Start(0, 0), 0);
  manager->SetVibratorState(KORA_NOTIFY_DISTRACTION_1);
  {
    std::unique_lock<std::mutex> lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, WaitBound(), [&] { return sent > 0; }));
  }
  // The thread hangs in its first command; posts still go through at once.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) manager->SetVibratorState(i % 2 ? KORA_NOTIFY_DROWSINESS_1 : KORA_NOTIFY_NONE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(500));
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    open = true;
  }
  gateChanged.notify_all();
  manager.reset();
}

}  // namespace
