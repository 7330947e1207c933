// NotifyLedsManager over the board driver's state file: which LED value
// each state writes, how often, blinking periods, and its share of the
// driver's node.
#include "main/kora/warning/notify_leds_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "main/kora/device/vexar_module.h"
#include "platform/vexar_node.h"
#include "platform/vexar_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_stand_in.h"
#include "tests/support/test_root.h"
#include "tests/support/waitable_list.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

struct LedWrite {
  steady_clock::time_point begun;  // the request reached the driver
  steady_clock::time_point at;     // the driver had written the state file
  uint32_t red;
  uint32_t green;
};

// Every LED write that reaches the driver, in order.
using LedLog = WaitableList<LedWrite>;

LedLog* gLedLog = nullptr;

// The real state-file node, logging the LED requests that pass through it.
class LoggingVexar : public VexarNode {
 public:
  int Ioctl(unsigned long request, void* arg) override {
    const auto begun = steady_clock::now();
    const int result = VexarNode::Ioctl(request, arg);
    if (request == VEXAR_IOC_LED_PATTERN && gLedLog != nullptr) {
      const auto* words = static_cast<const uint32_t*>(arg);
      gLedLog->Add({begun, steady_clock::now(), words[0], words[1]});
    }
    return result;
  }
};

class NotifyLedsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { gLedLog = &log; }
  void TearDown() override { gLedLog = nullptr; }

  // A started manager whose first write (the initial state) has been made.
  std::unique_ptr<NotifyLedsManager> Started() {
    const size_t before = log.Items().size();
    auto manager = std::make_unique<NotifyLedsManager>();
    EXPECT_EQ(manager->Start(0, 0), 0);
    EXPECT_TRUE(log.WaitForCount(before + 1));
    return manager;
  }

  std::vector<uint32_t> StateFileWords() {
    std::vector<uint32_t> words;
    VexarState::Parse(root.ReadFile("/dev/vexar")).Words(VEXAR_IOC_LED_PATTERN, &words);
    return words;
  }

  TestRoot root;
  LedLog log;
  ScopedStandIn standIn{"/dev/vexar", [] { return std::unique_ptr<NodeStandIn>(new LoggingVexar()); }};
};

TEST_F(NotifyLedsManagerTest, FirstValueWrittenForEachState) {
  struct Case {
    int state;
    uint32_t red;
    uint32_t green;
  };
  const Case cases[] = {{1, 0, 0}, {5, 0, 0}, {9, 0, 0}, {4, 0, 1}, {8, 0, 1}, {7, 1, 0},
                        {3, 1, 0}, {6, 1, 0}, {11, 1, 0}, {12, 1, 1}, {0, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state));
    const size_t before = log.Items().size();
    auto manager = Started();
    // State 1 is where the manager starts: its value is the first write.
    if (c.state != 1) {
      manager->SetLedState(static_cast<KORA_DEVICE_STATE>(c.state));
      ASSERT_TRUE(log.WaitForCount(before + 2));
    }
    const LedWrite last = log.Items().back();
    EXPECT_EQ(last.red, c.red);
    EXPECT_EQ(last.green, c.green);
    manager.reset();
    EXPECT_EQ(StateFileWords(), (std::vector<uint32_t>{c.red, c.green}));
  }
}

TEST_F(NotifyLedsManagerTest, SameStateTwiceWritesOnce) {
  auto manager = Started();
  manager->SetLedState(KORA_DEVICE_MONITORING);
  ASSERT_TRUE(log.WaitForCount(2));
  manager->SetLedState(KORA_DEVICE_MONITORING);
  manager->SetLedState(KORA_DEVICE_MONITORING);
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(log.Items().size(), 2u);
  EXPECT_EQ(manager->GetPattern(), KORA_LED_GREEN_ON);
}

TEST_F(NotifyLedsManagerTest, PrintsTheCalibrationStates) {
  LogCapture lines;
  auto manager = Started();
  manager->SetLedState(KORA_DEVICE_CAL_NO_BOX);
  manager->SetLedState(KORA_DEVICE_CAL_OK_BOX_NO_YAW_PITCH);
  manager->SetLedState(KORA_DEVICE_CAL_OK_BOX_NO_ROLL);
  manager->SetLedState(KORA_DEVICE_CAL_OK_BOX);
  EXPECT_TRUE(lines.Contains("KORA_LED_CAL_NO_BOX KORA_LED_RED_ON\n"));
  EXPECT_TRUE(lines.Contains("KORA_LED_CAL_OK_BOX_NO_YAW_PITCH KORA_LED_ALL_ON\n"));
  EXPECT_TRUE(lines.Contains("KORA_LED_CAL_OK_BOX_NO_ROLL KORA_LED_RED_BLINK\n"));
  EXPECT_TRUE(lines.Contains("KORA_LED_CAL_OK_BOX KORA_LED_GREEN_ON\n"));
}

// Red toggles at the state's period with green off. The thread waits the
// period after each write: the gap measured is from the end of one write to
// the start of the next, so that the state file's writing (slow on a machine
// busy with other disk work) does not count. A loaded machine wakes the
// thread late, never early: the mean gap may stretch above the period.
void ExpectRedBlink(const std::vector<LedWrite>& writes, milliseconds period, double stretch) {
  ASSERT_GE(writes.size(), 3u);
  for (size_t i = 1; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].green, NotifyLedsManager::kDark);
    EXPECT_NE(writes[i].red, writes[i - 1].red) << "write " << i;
  }
  // The mean gap, from the second blink write on (the first follows the
  // change at once).
  steady_clock::duration waited{0};
  for (size_t i = 2; i < writes.size(); ++i) waited += writes[i].begun - writes[i - 1].at;
  const auto span = std::chrono::duration_cast<milliseconds>(waited);
  const double mean = static_cast<double>(span.count()) / static_cast<double>(writes.size() - 2);
  EXPECT_GT(mean, period.count() * 0.9);
  EXPECT_LT(mean, period.count() * stretch);
}

TEST_F(NotifyLedsManagerTest, CalibrationBlinksRedEverySecond) {
  auto manager = Started();
  manager->SetLedState(KORA_DEVICE_CALIBRATION);
  ASSERT_TRUE(log.WaitForCount(5));
  manager.reset();
  std::vector<LedWrite> writes = log.Items();
  writes.erase(writes.begin());  // the initial state
  ExpectRedBlink(writes, milliseconds(1000), 1.3);
  EXPECT_EQ(writes.front().red, NotifyLedsManager::kDark);  // toggled from lit
}

TEST_F(NotifyLedsManagerTest, NoRollBlinksRedEveryFiftyMilliseconds) {
  auto manager = Started();
  manager->SetLedState(KORA_DEVICE_CAL_OK_BOX_NO_ROLL);
  ASSERT_TRUE(log.WaitForCount(22));
  manager.reset();
  std::vector<LedWrite> writes = log.Items();
  writes.erase(writes.begin());
  ExpectRedBlink(writes, milliseconds(50), 1.9);
}

TEST_F(NotifyLedsManagerTest, StopsWritingBeforeGivingUpItsShareOfTheNode) {
  ASSERT_EQ(Module_Open(), 0);  // another user of the node (the device manager)
  {
    auto manager = Started();
    manager->SetLedState(KORA_DEVICE_CAL_OK_BOX_NO_ROLL);
    ASSERT_TRUE(log.WaitForCount(4));
  }
  const size_t written = log.Items().size();
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(log.Items().size(), written);  // the thread is gone
  uint32_t flags = 0;
  EXPECT_EQ(Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags), 0);  // still open for the other user
  Module_Close();
  EXPECT_EQ(Vexar_IOCTL(VEXAR_IOC_CAMERA_FLAGS, &flags), -1);
}

}  // namespace
