// The simulated board's LAN started again on the root it ran on, as a board
// root is when it is started a second time: the earlier run's servers were
// killed with their namespace and left their pid files, and the fresh PID
// namespace hands those numbers out again to live processes. The LAN must
// still come up with its NTP server answering, and the box's interfaces
// keep their hardware addresses.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "main/kora/base/unique_fd.h"
#include "tests/support/executor_process.h"
#include "tests/support/lan_process.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {

// One SNTP request (version 4, client mode) to `address`:123; true when a
// server-mode answer comes within a second.
bool NtpAnswers(const char* address) {
  UniqueFd socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socketFd.valid()) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(123);
  if (inet_pton(AF_INET, address, &server.sin_addr) != 1) return false;
  if (connect(socketFd.get(), reinterpret_cast<const sockaddr*>(&server), sizeof(server)) != 0) return false;
  uint8_t packet[48] = {0x23};
  if (send(socketFd.get(), packet, sizeof(packet), 0) != static_cast<ssize_t>(sizeof(packet))) return false;
  pollfd ready{socketFd.get(), POLLIN, 0};
  if (poll(&ready, 1, 1000) != 1) return false;
  const ssize_t got = recv(socketFd.get(), packet, sizeof(packet), 0);
  return got == static_cast<ssize_t>(sizeof(packet)) && (packet[0] & 0x7) == 4;
}

// The hardware addresses of the box's interfaces, as the device asks the
// kernel for them (the Wi-Fi manager's SIOCGIFHWADDR).
std::string Addresses() {
  std::string text;
  const UniqueFd socketFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (const char* name : {"eth0", "usb0", "wlan0"}) {
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(socketFd.get(), SIOCGIFHWADDR, &request) != 0) return text + name + " (no address)\n";
    const auto* mac = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
    char line[32];
    std::snprintf(line, sizeof(line), "%s %02x:%02x:%02x:%02x:%02x:%02x\n", name, mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    text += line;
  }
  return text;
}

TEST(SimLanTest, StartedAgainOnItsRootItsNtpServerAnswers) {
  ASSERT_TRUE(ExecutorProcess::InOwnNamespaces()) << "run through sim/board/enter-namespaces";
  TestRoot root;
  std::string addresses;
  {
    LanProcess first(root);
    ASSERT_TRUE(first.Start()) << first.Output();
    addresses = Addresses();
  }
  // The root's own addresses (the driving-data files carry the Wi-Fi's).
  EXPECT_EQ(addresses, root.ReadFile("/.board/mac-addresses"));
  // Killed with the earlier run, the servers left their pid files; each
  // number now belongs to a live process (this one).
  for (const char* name : {"chronyd.pid", "udhcpd.pid", "udhcpd-air.pid"}) {
    ASSERT_TRUE(root.Exists(std::string("/.board/lan/") + name)) << name;
    root.WriteFile(std::string("/.board/lan/") + name, std::to_string(getpid()) + "\n");
  }

  LanProcess again(root);
  ASSERT_TRUE(again.Start()) << again.Output();
  EXPECT_EQ(Addresses(), addresses);
  const std::string up = LanProcess::Shell("ip addr add 192.168.1.5/24 dev eth0 && ip link set eth0 up && echo up");
  ASSERT_NE(up.find("up"), std::string::npos) << up;
  EXPECT_TRUE(WaitUntil([] { return NtpAnswers(LanProcess::kGateway); }))
      << again.Output() << root.ReadFile("/.board/lan/chronyd.log");
}

}  // namespace
