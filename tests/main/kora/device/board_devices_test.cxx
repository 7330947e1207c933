// The board's input devices on the simulated board: buttons and thermal
// sensor read the kernel's input_event records from their FIFOs (found by
// name as on the box), the G-sensor reads the board driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "main/kora/device/device_button.h"
#include "main/kora/device/device_gsensor.h"
#include "main/kora/device/device_input.h"
#include "main/kora/device/device_thermal.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "main/kora/base/singleton.h"
#include "main/kora/device/vexar_module.h"
#include "platform/device_nodes.h"
#include "tests/support/executor_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"

namespace {

using namespace std::chrono_literals;

// Each event is encoded into one fixed-size record and the records are joined, so the whole packet
// goes out in one write and the reader sees it as one poll's worth. A FIFO opened for writing with
// O_NONBLOCK fails unless a reader already holds it, so the device must have opened its node
// first.
void WriteEvents(const TestRoot& root, const char* node, const std::vector<InputEvent>& events) {
  std::string bytes;
  for (const InputEvent& event : events) {
    uint8_t record[InputEvents::kRecordSize];
    InputEvents::Encode(event, record);
    bytes.append(reinterpret_cast<const char*>(record), sizeof(record));
  }
  const int fd = open(root.Path(node).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Checks the predicate up to 100 times, 20 ms apart, then once more: about two seconds in all
// before giving up.
template <typename Predicate>
bool Eventually(Predicate predicate) {
  for (int i = 0; i < 100; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return predicate();
}

TEST(InputDeviceTest, DevicesAreFoundByName) {
  TestRoot root;
  LogCapture log;
  // The test root's layout places the thermal sensor's name on event1, and the log line shows
  // which node the name lookup settled on.
  const int fd = DC_OpenInputDevice("sunxi-ths");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(log.Contains("Found: /dev/input/event1 (sunxi-ths)"));
  DeviceNodes::Close(fd);
  // A name that no node carries gives -1, not an open descriptor.
  EXPECT_EQ(DC_OpenInputDevice("no-such-device"), -1);
}

TEST(InputDeviceTest, RecordsDecodeFieldByFieldAndAPartialRecordIsDropped) {
  // Two whole records plus 5 zeroed bytes: Decode returns only complete records, so the trailing 5
  // bytes yield no third event.
  uint8_t bytes[2 * InputEvents::kRecordSize + 5] = {};
  uint8_t record[InputEvents::kRecordSize];
  InputEvents::Encode({EV_MSC, 2, 1}, record);
  std::memcpy(bytes, record, sizeof(record));
  InputEvents::Encode({EV_SYN, 0, -7}, record);
  std::memcpy(bytes + InputEvents::kRecordSize, record, sizeof(record));
  const auto events = InputEvents::Decode(bytes, sizeof(bytes));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, EV_MSC);
  EXPECT_EQ(events[0].code, 2);
  EXPECT_EQ(events[1].value, -7);
}

TEST(InputDeviceTest, ButtonPressesReachTheCallbackReleasesDoNot) {
  TestRoot root;
  DeviceButton button;
  std::mutex mutex;
  std::vector<std::pair<int, int>> presses;
  button.SetCallback([&](int key, int state) {
    std::lock_guard<std::mutex> lock(mutex);
    presses.emplace_back(key, state);
  });
  // The handle must be open before anything is written, or the non-blocking open in WriteEvents
  // fails.
  ASSERT_GE(button.GetHandle(), 0);
  ASSERT_EQ(button.Start(0, 0), 0);
  // One packet per poll, as the driver sends them.
  const std::vector<std::vector<InputEvent>> packets = {
      {{EV_MSC, 2, 0}, {EV_SYN, 0, 0}},                  // release
      {{EV_MSC, 2, 1}, {EV_SYN, 0, 0}},                  // press of key 2
      {{EV_MSC, 7, 1}, {EV_SYN, 0, 0}},                  // not a key
      {{EV_KEY, 3, 1}, {EV_MSC, 3, 2}, {EV_SYN, 0, 0}},  // long press of key 3
  };
  for (const auto& packet : packets) {
    WriteEvents(root, "/dev/input/event0", packet);
    // The pause keeps each packet in a poll of its own, rather than two packets being read
    // together.
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return presses.size() >= 2;
  }));
  // Once two presses have arrived, waiting a little longer lets a stray third callback show up
  // before the exact list is compared.
  std::this_thread::sleep_for(200ms);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(presses, (std::vector<std::pair<int, int>>{{2, 1}, {3, 2}}));
}

TEST(InputDeviceTest, TheThermalSensorStoresTheTemperatureAndAlarmsFrom121) {
  TestRoot root;
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces());
  ExecutorProcess executor(root);
  ASSERT_TRUE(executor.Start());
  // The shared state must exist before the sensor runs, since each reading is stored in its
  // ThermalState.
  ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
  LogCapture log;
  {
    DeviceThermal thermal;
    EXPECT_EQ(root.ReadFile(DeviceThermal::kEnablePath), "1\n");
    std::atomic<int> alarms{0};
    // The callback sums the alarm values, so 120 must leave 0 and 121 must bring exactly 1.
    thermal.SetCallback([&](int alarm) { alarms.fetch_add(alarm); });
    ASSERT_EQ(thermal.Start(0, 0), 0);
    WriteEvents(root, "/dev/input/event1", {{EV_ABS, ABS_MISC, 120}, {EV_SYN, 0, 0}});
    ASSERT_TRUE(log.WaitFor("thermal: 120"));
    EXPECT_EQ(SharedManager::Board()->ThermalState.load(), 120);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(alarms.load(), 0);
    WriteEvents(root, "/dev/input/event1", {{EV_ABS, ABS_MISC, 121}, {EV_SYN, 0, 0}});
    EXPECT_TRUE(Eventually([&] { return alarms.load() == 1; }));
    EXPECT_EQ(SharedManager::Board()->ThermalState.load(), 121);
  }
  // Destroyed after the sensor's scope has closed, so the sensor never outlives the shared state
  // it writes to.
  Singleton<SharedManager>::Destroy();
}

TEST(GsensorTest, ChipsAreIdentifiedAndAxesConverted) {
  TestRoot root;
  struct Case {
    const char* registers;
    int chip;
  };
  const Case cases[] = {
      {"i2c 3 0x30 0x00 0xF9\n", 1}, {"i2c 3 0x30 0x00 0xFA\n", 2}, {"i2c 3 0x1C 0x0F 0x35\n", 3},
      {"i2c 3 0x1C 0x0F 0x08\n", 3}, {"i2c 3 0x30 0x00 0x11\n", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    // The register dump is rewritten and the module reopened for each case, so each new sensor
    // identifies its chip from that case's contents alone.
    root.WriteFile("/dev/vexar", c.registers);
    ASSERT_EQ(Module_Open(), 0);
    DeviceGsensor sensor;
    EXPECT_EQ(sensor.GetChip(), c.chip) << c.registers;
    Module_Close();
  }
  // The expectations fit a 10-bit two's-complement value times 7.8 for chip 1 (0x3FF is -1, giving
  // -7.8 and then -7; 0x1FF is 511, giving 3985.8 and then 3985) and a 12-bit one times 1.9 for
  // chips 2 and 3 (0x800 is -2048, giving -3891).
  EXPECT_EQ(DeviceGsensor::ToMilliG(0x3FF, 1), -7);
  EXPECT_EQ(DeviceGsensor::ToMilliG(0x1FF, 1), 3985);
  EXPECT_EQ(DeviceGsensor::ToMilliG(0x800, 2), -3891);
  EXPECT_EQ(DeviceGsensor::ToMilliG(0x7FF, 3), 3889);
  EXPECT_EQ(DeviceGsensor::ToMilliG(0xFFFFFFFC, 3), -7);  // bits above 11 are not the value's
  EXPECT_EQ(DeviceGsensor::ToMilliG(0xFFFFF001, 3), 1);
}

TEST(GsensorTest, SamplesEveryHundredMillisecondsInMilliG) {
  TestRoot root;
  // The second line gives the axis registers: x is 0x3FF, which becomes -7, and z is 0x080, which
  // becomes 998.
  root.WriteFile("/dev/vexar", "i2c 3 0x30 0x00 0x03\n0x400C4D04 0x3FF 0x001 0x080\n");
  ASSERT_EQ(Module_Open(), 0);
  {
    DeviceGsensor sensor;
    std::atomic<int> samples{0};
    std::atomic<int> lastZ{0};
    std::atomic<int> lastX{0};
    sensor.SetCallback([&](int x, int, int z) {
      lastX.store(x);
      lastZ.store(z);
      samples.fetch_add(1);
    });
    ASSERT_EQ(sensor.Start(0, 0), 0);
    std::this_thread::sleep_for(550ms);
    // The thread is stopped and joined before the counters are read, so no callback can change
    // them during the checks.
    sensor.ThreadStop();
    sensor.StopUntilExit();
    // At 100 ms a sample, 550 ms gives about five; the range allows for start-up delay and timer
    // jitter.
    EXPECT_GE(samples.load(), 4);
    EXPECT_LE(samples.load(), 7);
    EXPECT_EQ(lastX.load(), -7);
    EXPECT_EQ(lastZ.load(), 998);  // 128 x 7.8
  }
  Module_Close();
}

}  // namespace
