// The uevent record parser, and the listener on the simulated board's
// uevent socket, sent the kernel's records by a peer socket, and on the
// kernel's own netlink socket (the test's network namespace, no root).
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "main/kora/device/device_uevent.h"
#include "main/kora/device/uevent_message.h"
#include "platform/path_root.h"
#include "platform/uevent_socket.h"
#include "tests/support/executor_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Builds a record in kernel form, each string followed by a NUL, the last one included. {"a",
// "bc"} gives "a\0bc\0", which is 5 bytes.
std::string Record(std::initializer_list<const char*> strings) {
  std::string record;
  for (const char* s : strings) {
    record += s;
    record += '\0';
  }
  return record;
}

// A full add record sets added and not removed, and copies SUBSYSTEM, DEVNAME and ACTION as
// values. POWEROFF is absent, so its field stays empty.
TEST(UeventMessageTest, ReadsTheKeysOfARecord) {
  const std::string record = Record({"add@/devices/platform/video0", "ACTION=add", "DEVPATH=/devices/platform/video0",
                                     "SUBSYSTEM=video4linux", "DEVNAME=video0", "SEQNUM=12"});
  UeventMessage m;
  m.Parse(record.data(), record.size());
  EXPECT_TRUE(m.added);
  EXPECT_FALSE(m.removed);
  EXPECT_EQ(m.subsystem, "video4linux");
  EXPECT_EQ(m.devname, "video0");
  EXPECT_EQ(m.action, "add");
  EXPECT_TRUE(m.poweroff.empty());
}

// "POWEROFF=tr" has no NUL after it, yet its value is read up to the end of the record. The second
// Parse, given only 3 bytes ("rem"), must clear what the first one set, so Parse does not carry
// fields over from an earlier record.
TEST(UeventMessageTest, AnUnterminatedLastStringEndsAtTheRecord) {
  const std::string record = std::string("remove@/x") + '\0' + "SUBSYSTEM=platform" + '\0' + "POWEROFF=tr";
  UeventMessage m;
  m.Parse(record.data(), record.size());
  EXPECT_TRUE(m.removed);
  EXPECT_EQ(m.poweroff, "tr");
  m.Parse(record.data(), 3);  // a part of the header only
  EXPECT_FALSE(m.removed);
  EXPECT_TRUE(m.subsystem.empty());
}

// Per these cases, Matches(value, word) holds when value is a non-empty start of word. "on"
// matches "online"; a value longer than the word, or an empty one, does not.
TEST(UeventMessageTest, ValuesMatchAWordTheyBegin) {
  EXPECT_TRUE(UeventMessage::Matches("true", "true"));
  EXPECT_TRUE(UeventMessage::Matches("on", "online"));  // the kernel's values are compared over their length
  EXPECT_FALSE(UeventMessage::Matches("online2", "online"));
  EXPECT_FALSE(UeventMessage::Matches("false", "true"));
  EXPECT_FALSE(UeventMessage::Matches("", "true"));  // an empty value is no match
}

// Starts a real listener with counting callbacks. Tests send it records in datagrams and wait for
// its log lines. The counters are atomic because the test thread reads them while the listener
// updates them.
class UeventListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reason 0 adds 1 and any other reason adds 100, so one wrong reason shows as a jump of 100 in
    // cameraCalls.
    listener.SetCameraCallback([this](int reason) {
      cameraCalls.fetch_add(reason == 0 ? 1 : 100);
      return 0;
    });
    // Only the ("poweroff", 1) notice is counted; any other name or value is ignored.
    listener.SetUeventCallback([this](DeviceString name, int value) {
      if (name == "poweroff" && value == 1) powerOffCalls.fetch_add(1);
      return 0;
    });
    listener.SetSdCallback([this](bool, DeviceString) {
      sdCalls.fetch_add(1);
      return 1;
    });
    // Waiting for "Running ..." makes sure no record is sent before the listener reports that it
    // runs.
    ASSERT_EQ(listener.Start(0, 0), 0);
    ASSERT_TRUE(log.WaitFor("Running ..."));
  }
  // StopUntilExit returns only once the listener has stopped, so no callback touches the counters
  // after the test ends.
  void TearDown() override { listener.StopUntilExit(); }

  // Each record goes out as one datagram from a fresh unbound socket. sendto must accept the whole
  // record, because the listener reads one record per datagram.
  void Send(const std::string& record) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string path = PathRoot::Resolve(UeventSocket::kStandInPath);
    // No terminator is copied here: the zero-initialised address supplies the NUL after the path.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(sendto(fd, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
              static_cast<ssize_t>(record.size()));
    close(fd);
  }

  // root and log are built before the listener and destroyed after it, so they exist for the
  // listener's whole life.
  TestRoot root;
  LogCapture log;
  DeviceUevent listener;
  std::atomic<int> cameraCalls{0};
  std::atomic<int> powerOffCalls{0};
  std::atomic<int> sdCalls{0};
};

// Decoder change records on i2c: each one logs its line, and only the states with camera 1 call
// the camera callback with reason 0. online logs its line but leaves the count unchanged, so
// expected grows by 0 for it.
TEST_F(UeventListenerTest, CameraDecoderEventsAskForReinitialisation) {
  struct Case {
    const char* driver;
    const char* detect;
    const char* line;
    int camera;
  };
  const Case cases[] = {
      {"DRIVER=px2089k", "DETECT=online", "PX2089K: online", 0},
      {"DRIVER=px2089k", "DETECT=offline", "PX2089K: offline", 1},
      {"DRIVER=px2089k", "DETECT=initial_broken", "PX2089K: initial_broken", 1},
      {"DRIVER=pi6008k", "DETECT=error", "PI6008K: error detect", 1},
      {"DRIVER=pi6008k", "DETECT=offline", "PI6008K: offline", 1},
  };
  int expected = 0;
  for (const Case& c : cases) {
    Send(Record({"change@/devices/platform/twi.2/i2c-2/2-0033", "ACTION=change", "SUBSYSTEM=i2c", c.driver, c.detect}));
    ASSERT_TRUE(log.WaitFor(c.line)) << c.line;
    expected += c.camera;
    EXPECT_EQ(cameraCalls.load(), expected) << c.line;
  }
  // The tvd NO_SIGNAL record also calls the camera callback, but there is no log line to wait for.
  // So the test polls the counter for up to 50 x 20 ms = 1 s.
  Send(Record({"change@/devices/virtual/tvd/tvd0", "ACTION=change", "SUBSYSTEM=tvd", "TVDSIG=NO_SIGNAL"}));
  for (int i = 0; i < 50 && cameraCalls.load() == expected; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cameraCalls.load(), expected + 1);
  EXPECT_EQ(sdCalls.load(), 0);  // held, never called here
}

// Of four notices only the last one, SUBSYSTEM platform with POWEROFF true, calls back. false, an
// empty value and the wrong subsystem must not. The 200 ms sleep leaves time for any extra call to
// show up in the count.
TEST_F(UeventListenerTest, OnlyAPowerOffNoticeOfThePlatformRequestsPowerOff) {
  Send(Record({"change@/devices/platform/vexar", "ACTION=change", "SUBSYSTEM=platform", "POWEROFF=false"}));
  Send(Record({"change@/devices/platform/vexar", "ACTION=change", "SUBSYSTEM=platform", "POWEROFF="}));
  Send(Record({"change@/devices/platform/vexar", "ACTION=change", "SUBSYSTEM=input", "POWEROFF=true"}));
  Send(Record({"change@/devices/platform/vexar", "ACTION=change", "SUBSYSTEM=platform", "POWEROFF=true"}));
  ASSERT_TRUE(log.WaitFor("POWER OFF NOTFIY(ACC OFF)", 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(powerOffCalls.load(), 1);
}

// Both records are outside the accepted size and each logs "Invalid Message" once. The listener
// keeps reading afterwards.
TEST_F(UeventListenerTest, RecordsOfTheWrongSizeAreDroppedAndTheListenerGoesOn) {
  Send("short");
  ASSERT_TRUE(log.WaitFor("Invalid Message"));
  Send(std::string(2000, 'x'));
  EXPECT_TRUE(WaitUntil([&] { return log.Count("Invalid Message") >= 2; })) << log.Text();
  // A valid record read after the two bad ones shows the listener went on.
  Send(Record({"add@/devices/platform/video1", "SUBSYSTEM=video4linux", "DEVNAME=video1"}));
  EXPECT_TRUE(log.WaitFor("Add video1"));
  // Records are read in order: nothing more was said of the two bad ones.
  EXPECT_EQ(log.Count("Invalid Message"), 2) << log.Text();
}

// A privileged sender of kernel-form records to the uevent multicast group
// of the test's network namespace, as the kernel sends them.
class NetlinkSender {
 public:
  // mFd is -1 when the socket cannot be made; Send then fails, because sendto on -1 fails.
  NetlinkSender() : mFd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)) {}
  ~NetlinkSender() {
    if (mFd >= 0) close(mFd);
  }
  bool Send(const std::string& record) const {
    sockaddr_nl group = {};
    group.nl_family = AF_NETLINK;
    // With nl_pid 0 and group 1, the record is multicast to every socket in the namespace that
    // joined group 1, which is how the kernel delivers uevents.
    group.nl_groups = 1;
    return sendto(mFd, record.data(), record.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof(group)) ==
           static_cast<ssize_t>(record.size());
  }

 private:
  int mFd;
};

// This test needs its own network namespace, and KORA7_ROOT must be unset so the listener reads
// the kernel's netlink socket.
TEST(UeventNetlinkTest, ABurstOverrunsTheSocketOnceAndTheListenerGoesOn) {
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
  ASSERT_EQ(getenv("KORA7_ROOT"), nullptr);
  LogCapture log;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::atomic<int> powerOffCalls{0};
  DeviceUevent listener;
  // The first camera event holds the listener while the burst arrives, so
  // the burst surely overruns the socket.
  listener.SetCameraCallback([&](int) {
    // exchange lets only the first camera call wait for release; every later call returns at once.
    if (!holding.exchange(true)) WaitUntil([&] { return release.load(); });
    return 0;
  });
  listener.SetUeventCallback([&](DeviceString name, int value) {
    if (name == "poweroff" && value == 1) powerOffCalls.fetch_add(1);
    return 0;
  });
  ASSERT_EQ(listener.Start(0, 0), 0);
  ASSERT_TRUE(log.WaitFor("Running ..."));
  NetlinkSender kernel;
  const std::string hold = Record({"change@/devices/platform/twi.2/i2c-2/2-0033", "ACTION=change", "SUBSYSTEM=i2c",
                                   "DRIVER=px2089k", "DETECT=offline"});
  ASSERT_TRUE(kernel.Send(hold));
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));

  // 5000 records of over 800 bytes each are sent while the listener is held inside the callback,
  // so they pile up in its receive buffer.
  const std::string padding = "SEQNUM=" + std::string(800, '7');
  const std::string burst = Record({"change@/devices/virtual/misc/flood", "ACTION=change", "SUBSYSTEM=misc",
                                    padding.c_str()});
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(kernel.Send(burst));
  release.store(true);
  ASSERT_TRUE(log.WaitFor("events lost: the socket overran"));

  // Once the listener drained what the socket held, a record gets through.
  const std::string marker = Record({"change@/devices/platform/twi.2/i2c-2/2-0033", "ACTION=change", "SUBSYSTEM=i2c",
                                     "DRIVER=px2089k", "DETECT=online"});
  // The marker is sent again on each poll because it can itself be lost while the socket is still
  // full. Each try waits 200 ms for its log line.
  ASSERT_TRUE(WaitUntil([&] { return kernel.Send(marker) && log.WaitFor("PX2089K: online", 200ms); }));
  ASSERT_TRUE(kernel.Send(Record({"change@/devices/platform/vexar", "ACTION=change", "SUBSYSTEM=platform",
                                  "POWEROFF=true"})));
  EXPECT_TRUE(WaitUntil([&] { return powerOffCalls.load() == 1; }));
  // After the stop the counts are final: one power-off, one overrun report, and no receive failure
  // or disconnect.
  listener.StopUntilExit();
  EXPECT_EQ(powerOffCalls.load(), 1);
  EXPECT_EQ(log.Count("events lost: the socket overran"), 1);
  EXPECT_EQ(log.Count("Receive failed"), 0);
  EXPECT_EQ(log.Count("device: disconnected"), 0);
}

}  // namespace
