// The web command server on its socket, with real clients: whole records
// answered with their length, records in pieces, short sets, pings, a
// refused user, the commit that sets the board's clock (through the
// simulated executor) and reboots after its answer, a face capture that
// asks the real service thread for its operation modes on a driven clock,
// the shut-down, and a hundred clients at once.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "main/kora/base/byte_codec.h"
#include "main/kora/base/unique_fd.h"
#include "main/kora/config/config_manager.h"
#include "main/kora/faceid/faceid_manager.h"
#include "main/kora/service/rservice.h"
#include "main/kora/service/service_factory.h"
#include "main/kora/state/data_manager.h"
#include "main/kora/state/shared_manager.h"
#include "platform/host_effects.h"
#include "tests/support/clock_offset_for.h"
#include "tests/support/executor_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_neighbours.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

class RecordingActions : public DataManager::DeviceActions {
 public:
  explicit RecordingActions(std::atomic<int>* reboots) : mReboots(reboots) {}
  void RequestReboot() override { ++*mReboots; }
  void RequestSerialResetPowerOff() override {}
  void RequestOperationMode(int) override {}
  bool PlaySound(const std::string&, int) override { return true; }

 private:
  std::atomic<int>* mReboots;
};

std::vector<uint8_t> Record(uint8_t direction, uint8_t group, uint8_t sub, size_t length) {
  std::vector<uint8_t> bytes(length, 0);
  if (length > 8) bytes[8] = direction;
  if (length > 9) bytes[9] = group;
  if (length > 11) bytes[11] = sub;
  return bytes;
}

void PutText(std::vector<uint8_t>& bytes, size_t offset, const char* text) {
  std::memcpy(bytes.data() + offset, text, std::strlen(text) + 1);
}

UniqueFd Connect(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return UniqueFd();
  return fd;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The answer up to the server's close.
std::vector<uint8_t> ReadAnswer(int fd) {
  std::vector<uint8_t> answer;
  uint8_t buffer[4096];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(WaitBound().count())) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    answer.insert(answer.end(), buffer, buffer + n);
  }
  return answer;
}

// Sends `record`, `firstWrite` after the connect, in pieces of `piece`
// bytes, `gap` apart; the answer.
std::vector<uint8_t> Exchange(const std::string& path, const std::vector<uint8_t>& record, size_t piece = 0,
                              std::chrono::milliseconds gap = 0ms, std::chrono::milliseconds firstWrite = 0ms) {
  UniqueFd fd = Connect(path);
  EXPECT_TRUE(fd.valid());
  if (!fd.valid()) return {};
  std::this_thread::sleep_for(firstWrite);
  if (piece == 0) piece = record.size();
  for (size_t done = 0; done < record.size(); done += piece) {
    if (done != 0) std::this_thread::sleep_for(gap);
    if (!WriteAll(fd.get(), record.data() + done, std::min(piece, record.size() - done))) break;
  }
  return ReadAnswer(fd.get());
}

std::string TextAt(const std::vector<uint8_t>& answer, size_t offset) {
  if (answer.size() <= offset) return "";
  const char* begin = reinterpret_cast<const char*>(answer.data() + offset);
  return std::string(begin, strnlen(begin, answer.size() - offset));
}

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Singleton<SharedManager>::Instance()->Init());
    ASSERT_TRUE(ConfigManager::Instance()->Init());
    socketPath = root.Path(DataManager::kSocketPath);
    server = new DataManager(clock, MakeActions());
    ASSERT_TRUE(DataManager::Adopt(server));
    ASSERT_EQ(server->Start(0, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socketPath); }));
  }
  void TearDown() override {
    DataManager::Destroy();
    FaceIDManager::Destroy();
    ConfigManager::Destroy();
    Singleton<SharedManager>::Destroy();
  }
  virtual std::unique_ptr<DataManager::DeviceActions> MakeActions() {
    return std::make_unique<RecordingActions>(&reboots);
  }
  calib_conf& Live() { return *ConfigManager::Instance()->GetCalibConf(); }

  TestRoot root;
  RecordingNeighbours neighbours;
  LogCapture log;
  FakeClock clock;
  std::atomic<int> reboots{0};
  std::string socketPath;
  DataManager* server = nullptr;
};

TEST_F(WebServerTest, AnswersWholeRecordsWithTheirLength) {
  struct stat info;
  ASSERT_EQ(stat(socketPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::vector<uint8_t> answer = Exchange(socketPath, Record(0, 0, 0, 20));
  ASSERT_EQ(answer.size(), 20u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(answer.data() + 13), 5), "2.8.3");

  answer = Exchange(socketPath, Record(0, 0, 0, WebPacket::kSize));
  ASSERT_EQ(answer.size(), WebPacket::kSize);
  EXPECT_EQ(TextAt(answer, 13), "2.8.3");

  // A ping gets no answer.
  std::vector<uint8_t> ping = Record(1, 10, 0, 64);
  PutText(ping, 13, "10.0.0.1");
  EXPECT_TRUE(Exchange(socketPath, ping).empty());

  // A set of group 6 of 40 bytes is short: "Fail", nothing changed.
  const calib_conf before = Live();
  std::vector<uint8_t> shortSet = Record(1, 6, 0, 40);
  std::memset(shortSet.data() + 11, 0, 29);
  answer = Exchange(socketPath, shortSet);
  ASSERT_EQ(answer.size(), 40u);
  EXPECT_EQ(TextAt(answer, 13), "Fail");
  EXPECT_EQ(std::memcmp(&before, &Live(), sizeof(before)), 0);

  // The same group in two writes 50 ms apart is applied whole.
  std::vector<uint8_t> set = Record(1, 6, 0, 11 + sizeof(CalibEth));
  std::memcpy(set.data() + 11, &Live().ETH, sizeof(CalibEth));
  std::strcpy(reinterpret_cast<char*>(set.data() + 11 + offsetof(CalibEth, FTPIP)), "10.9.8.7");
  answer = Exchange(socketPath, set, 300, 50ms);
  EXPECT_EQ(answer.size(), set.size());
  EXPECT_STREQ(Live().ETH.FTPIP, "10.9.8.7");
  EXPECT_EQ(std::string(Live().ETH.IP), std::string(before.ETH.IP));

  // A client held up between its connect and its write, for longer than
  // the pause between pieces, is still served.
  answer = Exchange(socketPath, Record(0, 0, 0, 20), 0, 0ms, 600ms);
  EXPECT_EQ(TextAt(answer, 13), "2.8.3");

  // A client that never writes is let go after the wait.
  UniqueFd silent = Connect(socketPath);
  ASSERT_TRUE(silent.valid());
  EXPECT_TRUE(ReadAnswer(silent.get()).empty());
}

// The socket file's mode keeps other users out; were it opened wider, the
// peer check still refuses them: closed unanswered, logged.
TEST_F(WebServerTest, ClientOfAnotherUserIsClosedUnanswered) {
  ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 0: no answer; 1: an answer; 2: the user could not be taken; 3: no
    // connection. The test root's folders are root's alone: the socket is
    // reached from its own folder, entered before the user changes.
    const std::filesystem::path socket(socketPath);
    if (chdir(socket.parent_path().c_str()) != 0) _exit(3);
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    UniqueFd fd = Connect(socket.filename());
    if (!fd.valid()) _exit(3);
    const std::vector<uint8_t> version = Record(0, 0, 0, 20);
    WriteAll(fd.get(), version.data(), version.size());
    _exit(ReadAnswer(fd.get()).empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(WaitUntil([&] { return log.Contains("web refused a client of uid 65534"); }));
  // Root is still served.
  EXPECT_EQ(TextAt(Exchange(socketPath, Record(0, 0, 0, 20)), 13), "2.8.3");
}

// The commit sets the board's clock (through the executor's date and
// hwclock) to the local time staged in the DVR settings, answers, then asks
// for the reboot.
TEST_F(WebServerTest, CommitSetsTheClockThenReboots) {
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
  ExecutorProcess executor(root);
  ASSERT_TRUE(executor.Start()) << executor.Output();
  const long long offsetBefore = HostEffects::ClockOffsetSeconds();

  std::vector<uint8_t> dvr = Exchange(socketPath, Record(0, 4, 0, WebPacket::kSize));
  ASSERT_EQ(dvr.size(), WebPacket::kSize);
  dvr[WebPacket::kDirection] = WebPacket::kSet;
  uint8_t* setting = dvr.data() + WebPacket::kPayload + offsetof(calib_conf, dvr_reserved) -
                     offsetof(calib_conf, Timezone);
  bytecodec::PutLe32(setting, 2024);
  setting[4] = 5;
  setting[5] = 6;
  setting[6] = 10;
  setting[7] = 20;
  ASSERT_EQ(Exchange(socketPath, dvr).size(), dvr.size());
  EXPECT_EQ(HostEffects::ClockOffsetSeconds(), offsetBefore) << "staged only";

  std::vector<uint8_t> commit = Record(1, 0, 6, WebPacket::kSize);
  PutText(commit, WebPacket::kText1, "1");
  EXPECT_EQ(TextAt(Exchange(socketPath, commit), WebPacket::kText1), "Success");
  EXPECT_TRUE(WaitUntil([&] { return reboots.load() == 1; }));
  EXPECT_TRUE(executor.WaitForLog("tool hwclock -wu")) << executor.Log();

  const long long wanted = ClockOffsetFor(2024, 5, 6, 10, 20);
  // The offset was taken a moment before `now`: only a cap on that moment.
  EXPECT_LE(std::llabs(HostEffects::ClockOffsetSeconds() - wanted),
            std::chrono::duration_cast<std::chrono::seconds>(WaitBound()).count());
}

// The server with the device's own actions: its requests reach the real
// service thread (whose passes the test runs).
class WebServerServiceTest : public WebServerTest {
 protected:
  void SetUp() override {
    // No system bus: the service's D-Bus start fails at once (never the
    // host's bus).
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root.Path("/run/dbus/no-bus")).c_str(), 1);
    WebServerTest::SetUp();
  }
  void TearDown() override {
    ServiceFactory::Destroy();
    WebServerTest::TearDown();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  std::unique_ptr<DataManager::DeviceActions> MakeActions() override {
    return std::make_unique<DataManager::DeviceActions>();
  }
};

// A face capture with nobody in view: the service thread is asked for the
// face-ID capture mode at once and, when 25 s passed on the clock without a
// result, for calibration mode; the page gets "Fail". Each request is said
// once in the log.
TEST_F(WebServerServiceTest, AFaceCaptureWithoutAResultAsksForCaptureThenCalibration) {
  RService* service = ServiceFactory::Instance()->GetService();
  std::vector<uint8_t> capture = Record(1, 0, 10, WebPacket::kSize);
  PutText(capture, WebPacket::kText1, "4");
  auto answer = std::async(std::launch::async, [&] { return Exchange(socketPath, capture); });

  ASSERT_TRUE(WaitUntil([&] {
    service->ServicePass();
    return service->GetOperationMode() == DSM_OPERATION_FACEID_CAPTURE;
  }));
  const Clock::SteadyTime asked = clock.SteadyNow();
  // No result comes: the clock runs on until the page is answered.
  ASSERT_TRUE(WaitUntil([&] {
    clock.Advance(1s);
    return answer.wait_for(0ms) == std::future_status::ready;
  }));
  EXPECT_GE(clock.SteadyNow() - asked, DataManager::kCaptureWait);
  EXPECT_EQ(TextAt(answer.get(), WebPacket::kText1), "Fail");
  service->ServicePass();
  EXPECT_EQ(service->GetOperationMode(), DSM_OPERATION_CALIBRATION);

  EXPECT_EQ(log.Count("operation mode 4 requested"), 1) << log.Text();
  EXPECT_EQ(log.Count("operation mode 2 requested"), 1) << log.Text();
  const std::string text = log.Text();
  EXPECT_LT(text.find("operation mode 4 requested"), text.find("operation mode 2 requested"));
}

TEST_F(WebServerTest, CloseEndsAnIdleServerAndRemovesItsSocket) {
  server->Close();
  EXPECT_FALSE(server->IsRunning());
  EXPECT_FALSE(std::filesystem::exists(socketPath));
  EXPECT_TRUE(log.Contains("Web Calib Data manager Close"));
  server->Close();  // again: nothing more
}

TEST_F(WebServerTest, HundredClientsAtOnce) {
  const calib_conf before = Live();
  std::vector<std::future<std::pair<int, std::vector<uint8_t>>>> clients;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::async(std::launch::async, [&, i]() -> std::pair<int, std::vector<uint8_t>> {
      const int kind = i % 5;
      switch (kind) {
        case 0:
          return {kind, Exchange(socketPath, Record(0, 3, 0, 11 + 82))};
        case 1: {
          std::vector<uint8_t> garbage(300);
          for (size_t k = 0; k < garbage.size(); ++k) garbage[k] = static_cast<uint8_t>(k * 37 + i + 11);
          garbage[8] = 1;
          garbage[9] = static_cast<uint8_t>(11 + i);
          return {kind, Exchange(socketPath, garbage)};
        }
        case 2:
          return {kind, Exchange(socketPath, Record(0, 0, 0, 20))};
        case 3:
          return {kind, Exchange(socketPath, Record(1, 6, 0, 100))};
        default: {
          UniqueFd fd = Connect(socketPath);
          return {kind, fd.valid() ? ReadAnswer(fd.get()) : std::vector<uint8_t>()};
        }
      }
    }));
  }
  // A capture result meanwhile returns at once.
  auto posted = std::async(std::launch::async, [&] { server->SetCaptureResultOn(1); });
  EXPECT_EQ(posted.wait_for(WaitBound()), std::future_status::ready);

  for (auto& client : clients) {
    const auto [kind, answer] = client.get();
    switch (kind) {
      case 0:
        ASSERT_EQ(answer.size(), 11u + 82u);
        break;
      case 1:
        ASSERT_EQ(answer.size(), 300u);
        EXPECT_EQ(TextAt(answer, 13), "Fail");
        break;
      case 2:
        EXPECT_EQ(TextAt(answer, 13), "2.8.3");
        break;
      case 3:
        ASSERT_EQ(answer.size(), 100u);
        EXPECT_EQ(TextAt(answer, 13), "Fail");
        break;
      default:
        EXPECT_TRUE(answer.empty());
    }
  }
  const auto slowest = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("100 clients served in %lld ms\n", static_cast<long long>(slowest.count()));
  EXPECT_EQ(std::memcmp(&before, &Live(), sizeof(before)), 0);
  EXPECT_TRUE(server->IsRunning());
  EXPECT_EQ(TextAt(Exchange(socketPath, Record(0, 0, 0, 20)), 13), "2.8.3");
}

}  // namespace
