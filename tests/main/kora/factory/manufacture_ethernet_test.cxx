// The factory Ethernet case in the test's own network namespace: a veth
// pair made here, "eth0" on the box's side and "lan0" with the test server
// on the LAN side, and a real TCP server that answers the box as the
// factory's server does, stays silent, or is not there.
//
// The executor runs ifconfig and route for real in the test's namespace;
// the test brings eth0 up itself beforehand and checks the commands the box
// asked for in the executor's log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/main/kora/factory/manufacture_fixture.h"
#include "tests/support/wait_until.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kServer[] = "192.168.77.2";
constexpr uint16_t kPort = 200;
// The request: the server's address and its port (one byte).
const Bytes kRequestData = {192, 168, 77, 2, kPort};

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The factory's test server: reads the box's greeting and answers it (or
// not).
class LanServer {
 public:
  explicit LanServer(std::string answer) : mAnswer(std::move(answer)) {}
  ~LanServer() {
    mStop.store(true);
    if (mThread.joinable()) mThread.join();
    if (mListener >= 0) close(mListener);
  }

  bool Listen() {
    mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(mListener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    inet_pton(AF_INET, kServer, &address.sin_addr);
    if (bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
    if (listen(mListener, 8) != 0) return false;
    mThread = std::thread([this] { Serve(); });
    return true;
  }

  int Greetings() const { return mGreetings.load(); }

 private:
  void Serve() {
    while (!mStop.load()) {
      timeval wait = {0, 100000};
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(mListener, &ready);
      if (select(mListener + 1, &ready, nullptr, nullptr, &wait) <= 0) continue;
      const int client = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      char greeting[5] = {};
      timeval limit = {2, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      if (recv(client, greeting, sizeof(greeting), MSG_WAITALL) == 5 && std::string(greeting, 5) == "W9,OK") {
        mGreetings.fetch_add(1);
        if (!mAnswer.empty()) send(client, mAnswer.data(), mAnswer.size(), MSG_NOSIGNAL);
      }
      // A silent server keeps the connection until the box gives up.
      if (mAnswer.empty()) {
        char rest[16];
        while (!mStop.load() && recv(client, rest, sizeof(rest), 0) > 0) {
        }
      }
      close(client);
    }
  }

  std::string mAnswer;
  int mListener = -1;
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::atomic<int> mGreetings{0};
};

class EthernetTest : public ManufactureTest {
 protected:
  void SetUp() override {
    ManufactureTest::SetUp();
    if (HasFatalFailure()) return;
    // Only ever in the test's own network namespace (checked by SetUp).
    ASSERT_TRUE(Shell("ip link set lo up && ip link add eth0 type veth peer name lan0 && "
                    "ip addr add 192.168.77.1/24 dev eth0 && ip addr add 192.168.77.2/24 dev lan0 && "
                    "ip link set lan0 up && ip link set eth0 up"));
  }

  // The network commands of the case, in the executor's log.
  std::vector<std::string> NetworkRequests() const {
    std::vector<std::string> found;
    const std::string log = executor.Log();
    size_t at = 0;
    while ((at = log.find("text=", at)) != std::string::npos) {
      const size_t end = log.find('\n', at);
      const std::string text = log.substr(at + 5, end - at - 5);
      if (text.rfind("ifconfig", 0) == 0 || text.rfind("route", 0) == 0) found.push_back(text);
      at = end;
    }
    return found;
  }
};

TEST_F(EthernetTest, AnAnsweringServerPassesTheCase) {
  LanServer server("W9,Eth0K");
  ASSERT_TRUE(server.Listen());
  StartFactory();
  ASSERT_TRUE(station.Request(81, kRequestData));
  EXPECT_EQ(WaitForResponse(0), "4C 46 51 02 01 01 02 FF");
  EXPECT_EQ(server.Greetings(), 1);
  EXPECT_TRUE(log.Contains("server: 192.168.77.2: port: 200"));
  EXPECT_TRUE(log.Contains("Ethernet Up OK"));
  EXPECT_TRUE(log.Contains(": W9,Eth"));
  // Down, up with the box's address, the route, and down again at the end.
  EXPECT_EQ(NetworkRequests(), (std::vector<std::string>{
                                   "ifconfig eth0 down",
                                   "ifconfig eth0 192.168.77.1 netmask 255.255.255.0 up",
                                   "route add default gw 192.168.77.1 netmask 255.255.255.0 dev eth0",
                                   "ifconfig eth0 down",
                               }));
}

TEST_F(EthernetTest, ASilentServerFailsInTimeAndALaterRequestIsAnswered) {
  LanServer server("");
  ASSERT_TRUE(server.Listen());
  StartFactory();
  ASSERT_TRUE(station.Request(81, kRequestData));
  ASSERT_TRUE(station.Request(1));
  // Bounded by its attempts: each round's reading ends after 1 s.
  ASSERT_TRUE(station.WaitForResponses(2));
  const std::vector<std::string> responses = station.Responses();
  EXPECT_EQ(responses[0], "4C 46 51 02 01 00 01 FF");
  EXPECT_EQ(responses[1].substr(0, 14), "4C 46 01 02 0A");
  EXPECT_EQ(server.Greetings(), Manufacture::kEthernetAttempts);
}

TEST_F(EthernetTest, NoServerAndNoCableFail) {
  StartFactory();
  ASSERT_TRUE(station.Request(81, kRequestData));
  EXPECT_EQ(WaitForResponse(0), "4C 46 51 02 01 00 01 FF");

  ASSERT_TRUE(Shell("ip link del eth0"));
  ASSERT_TRUE(station.Request(81, kRequestData));
  EXPECT_EQ(WaitForResponse(1), "4C 46 51 02 01 00 01 FF");
  EXPECT_TRUE(log.Contains("Unable to check eth0's status."));
  EXPECT_TRUE(log.Contains("eth0 did not come up within 5000 ms"));
}

TEST_F(EthernetTest, ARequestWithoutServerAddressFails) {
  StartFactory();
  ASSERT_TRUE(station.Request(81, {192, 168}));
  EXPECT_EQ(WaitForResponse(0), "4C 46 51 02 01 00 01 FF");
  EXPECT_TRUE(NetworkRequests().empty());
}

}  // namespace
