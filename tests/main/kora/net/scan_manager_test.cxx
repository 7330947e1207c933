// The LAN discovery responder on UDP 8765 in the test's own network
// namespace, asked by a client socket as the app asks; the versions come from
// the laid-out board root.
#include "main/kora/net/scan_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/kora/base/singleton.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/state/shared_data.h"
#include "main/kora/state/shared_manager.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_bound.h"
#include "tests/support/wait_until.h"

namespace {

// A UDP socket of the app on loopback.
class ScanClient {
 public:
  // The socket is never bound. The first sendto gives it a loopback port of its own, and the
  // responder's replies come back to that port.
  ScanClient() : mSock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

  void Send(const std::string& datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ScanManager::kPort);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(mSock.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(datagram.size()));
  }
  // The next reply (empty when none came within the bound).
  std::string Receive() const {
    pollfd ready{mSock.get(), POLLIN, 0};
    // A timeout (0) or a poll error (-1) both give "". Callers cannot tell "no reply" from a
    // failed wait.
    if (poll(&ready, 1, static_cast<int>(WaitBound().count())) <= 0) return "";
    // A reply longer than 8192 bytes would be cut to this size by recv, since a datagram socket
    // drops whatever does not fit.
    std::vector<char> buffer(8192);
    const ssize_t size = recv(mSock.get(), buffer.data(), buffer.size(), 0);
    // A recv result of 0 or -1 also gives "". A reply is therefore never an empty string.
    return size > 0 ? std::string(buffer.data(), static_cast<size_t>(size)) : "";
  }
  // The next reply within `ms` (empty when none came).
  std::string ReceiveWithin(int ms) const {
    pollfd ready{mSock.get(), POLLIN, 0};
    // Same as Receive but with the caller's timeout, for loops that resend and must not wait the
    // whole bound on each try.
    if (poll(&ready, 1, ms) <= 0) return "";
    std::vector<char> buffer(8192);
    const ssize_t size = recv(mSock.get(), buffer.data(), buffer.size(), 0);
    return size > 0 ? std::string(buffer.data(), static_cast<size_t>(size)) : "";
  }
  // The recv does not block. True only when it fails with EAGAIN, meaning no datagram is queued.
  // If one was queued, this call consumes it and returns false.
  bool NothingPending() const {
    char byte;
    return recv(mSock.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  UniqueFd mSock;
};

// Written as the device serial in SetUp and expected back as "serial" in replies.
constexpr char kSerial[] = "21030c410752550119";
// Mask 1 with an empty serial. The case table below counts this as a scan that must be answered.
const char kScan[] = R"({"api":"scan","protocol_version":"1.0","device_mask":1,"serial":""})";

class ScanManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SharedManager must be initialised before Board() is used. The micom version 3, 7 comes back
    // as "mcu_ver" "3.7".
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    int major = 3;
    int minor = 7;
    SharedManager::Board()->SetMicomVersion(major, minor);
    ASSERT_TRUE(ConfigManager::Instance()->WriteSerial(kSerial));
  }
  void TearDown() override {
    // The responder goes first, so its thread stops before the singletons it was created against
    // are destroyed.
    manager.reset();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  void StartManager() {
    // The socket is checked before Start, so a port still held by an earlier responder fails here
    // rather than in a later receive.
    manager = std::make_unique<ScanManager>();
    ASSERT_GE(manager->GetSocket(), 0);
    ASSERT_EQ(manager->Start(0, 0), 0);
  }

  // Members are built in declaration order, so the laid-out root exists before the responder and
  // client and is torn down after them.
  TestRoot root;
  std::unique_ptr<ScanManager> manager;
  ScanClient client;
};

TEST_F(ScanManagerTest, TheReplyNamesTheDeviceInTheAppsKeyOrder) {
  StartManager();
  client.Send(kScan);
  const std::string reply = client.Receive();
  ASSERT_FALSE(reply.empty());
  // One NUL, at the end.
  EXPECT_EQ(reply.find('\0'), reply.size() - 1);

  // The trailing NUL is cut off before parsing. ordered_json keeps the keys in reply order; plain
  // json would sort them and hide a wrong order.
  const auto json = nlohmann::ordered_json::parse(reply.substr(0, reply.size() - 1));
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api", "protocol_version", "protocol_type", "device_type", "port",
                                            "serial", "model", "fw_ver", "mcu_ver", "board_ver", "bootloader_ver",
                                            "kernel_ver", "rootfs_ver"}));
  EXPECT_EQ(json["api"], "scan");
  EXPECT_EQ(json["protocol_version"], "1.0");
  EXPECT_EQ(json["protocol_type"], 1);
  EXPECT_EQ(json["device_type"], 18);
  EXPECT_EQ(json["port"], 80);
  EXPECT_EQ(json["serial"], kSerial);
  EXPECT_EQ(json["model"], "kora22_basic");
  EXPECT_EQ(json["fw_ver"], "2.8.3");
  EXPECT_EQ(json["mcu_ver"], "3.7");
  EXPECT_EQ(json["board_ver"], "");
  EXPECT_EQ(json["bootloader_ver"], "2018.05");
  EXPECT_EQ(json["kernel_ver"], "3.4.39");
  EXPECT_EQ(json["rootfs_ver"], "1.25");
}

// mask 3 is answered and mask 2 is not, so only the lowest mask bit selects this device. The
// request is read only up to a NUL, and padding past what the responder reads is dropped once the
// JSON has closed. 4096 bytes with no closing brace are refused.
TEST_F(ScanManagerTest, OnlyScansForThisKindOfDeviceAreAnswered) {
  StartManager();
  const struct {
    const char* name;
    std::string datagram;
    bool answered;
  } kCases[] = {
      {"mask 1", kScan, true},
      {"mask 3", R"({"api":"scan","device_mask":3})", true},
      {"mask 2", R"({"api":"scan","device_mask":2})", false},
      {"no mask", R"({"api":"scan"})", false},
      {"api x", R"({"api":"x","device_mask":1})", false},
      {"api not a text", R"({"api":1,"device_mask":1})", false},
      {"bad JSON", R"({"api":"scan","device_mask":1)", false},
      {"not an object", R"(["scan"])", false},
      {"text up to the NUL", std::string(kScan) + std::string("\0garbage", 8), true},
      {"4096 bytes without terminator", std::string(4096, '{'), false},
      {"longer than read", std::string(kScan) + std::string(6000, ' '), true},
  };
  // Per case: when the case is answered, its reply comes first and the marker's second. When it is
  // not, only the marker's reply arrives. Example: for "mask 2" one Receive succeeds, and any
  // extra reply would make NothingPending false.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    client.Send(c.datagram);
    // Datagrams are served in order: the reply to the scan after this one
    // shows this one was handled.
    client.Send(R"({"api":"scan","device_mask":1,"serial":"marker"})");
    EXPECT_FALSE(client.Receive().empty());
    if (c.answered) {
      EXPECT_FALSE(client.Receive().empty());
    }
    EXPECT_TRUE(client.NothingPending());
  }
}

TEST_F(ScanManagerTest, AFloodOfJunkLeavesTheResponderAnswering) {
  StartManager();
  const std::string kJunk[] = {std::string(4096, '\xFF'), R"({"api":"scan","device_mask":2})", "{", ""};
  // The four junk kinds rotate by i % 4, 250 datagrams each, including an empty datagram and a
  // scan with mask 2.
  for (int i = 0; i < 1000; ++i) client.Send(kJunk[i % 4]);
  // Datagrams past the socket's buffer are dropped, as the app's may be: it
  // asks again until it hears.
  std::string reply;
  // None of the junk is answered, so the first reply seen here belongs to one of the kScan
  // datagrams. Each try waits at most 1000 ms before sending again.
  ASSERT_TRUE(WaitUntil([&] {
    client.Send(kScan);
    reply = client.ReceiveWithin(1000);
    return !reply.empty();
  }));
  // The serial shows the reply is a real scan answer, and IsRunning shows the thread outlived the
  // flood.
  EXPECT_EQ(nlohmann::json::parse(reply.substr(0, reply.size() - 1))["serial"], kSerial);
  EXPECT_TRUE(manager->IsRunning());
}

TEST_F(ScanManagerTest, ShutdownEndsTheThreadAndFreesThePort) {
  StartManager();
  client.Send(kScan);
  ASSERT_FALSE(client.Receive().empty());
  // After shutdown the socket reads -1 and the thread has stopped.
  manager->shutdown();
  EXPECT_FALSE(manager->IsRunning());
  EXPECT_EQ(manager->GetSocket(), -1);
  // A responder made afresh binds the port again.
  manager.reset();
  // StartManager asserts a valid socket, so a port still held by the old responder would fail
  // here.
  StartManager();
  client.Send(kScan);
  EXPECT_FALSE(client.Receive().empty());
}

TEST_F(ScanManagerTest, VersionTextsFromMissingOrOddFiles) {
  const struct {
    const char* name;
    const char* cmdline;
    std::string nandb;
    const char* rootfs;
    const char* uboot;
    const char* kernel;
    const char* rootfsVer;
  } kCases[] = {
      {"no key, short header", "console=ttyS0 root=/dev/mmcblk0p2\n", std::string(40, '\0'), "", "", "", ""},
      {"long values", "uboot_ver=2018.05.01-rc1 quiet\n", std::string(48, '\0') + "ABCDEFGHIJ" + std::string(70, '\0'),
       "1.25.2024-01-01-build\n", "2018.05.", "ABCDEFGH", "1.25.2024-01-0"},
      {"key at the end", "quiet uboot_ver=", std::string(128, 'x'), "\n", "", "xxxxxxxx", ""},
  };
  // Each case rewrites all three source files, so one case's text never leaks into the next.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    root.WriteFile("/proc/cmdline", c.cmdline);
    root.WriteFile("/dev/nandb", c.nandb);
    root.WriteFile("/rootfs_ver", c.rootfs);
    char text[Message_Scan::kTextSize];
    // The examples show the cuts. "2018.05.01-rc1" gives 8 characters, "2018.05.". The nandb text
    // at offset 48 gives 8, "ABCDEFGH". The rootfs line gives 14, "1.25.2024-01-0". A 40-byte
    // nandb, a key with nothing after it, or a bare "\n" each give "".
    ScanManager::getUbootVer(text, sizeof(text));
    EXPECT_STREQ(text, c.uboot);
    ScanManager::getKernelVer(text, sizeof(text));
    EXPECT_STREQ(text, c.kernel);
    ScanManager::getRootfsVer(text, sizeof(text));
    EXPECT_STREQ(text, c.rootfsVer);
  }
  // With /proc/cmdline gone, the getter still writes "" over the buffer's "stale" rather than
  // leaving the old text.
  ASSERT_EQ(std::remove(root.Path("/proc/cmdline").c_str()), 0);
  char text[Message_Scan::kTextSize] = "stale";
  ScanManager::getUbootVer(text, sizeof(text));
  EXPECT_STREQ(text, "");
}

}  // namespace
