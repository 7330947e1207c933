// The simulated board's LAN (sim/lan/lan) for a test that runs in network
// namespaces of its own (declared NAMESPACES): eth0, usb0 and wlan0 as veth
// ends in the test's namespace, br0 with the box's fixed address, and on
// the LAN side the gateway with busybox udhcpd and chronyd; wlan0's peer on
// a network of its own (the radio: an access point's network with its own
// udhcpd, kAirGateway). The destructor
// ends the LAN and removes what it made, so the next case starts afresh.
#ifndef TESTS_SUPPORT_LAN_PROCESS_H_
#define TESTS_SUPPORT_LAN_PROCESS_H_

#include <string>
#include <vector>

#include "tests/support/board_process.h"

class TestRoot;

class LanProcess {
 public:
  static constexpr char kGateway[] = "192.168.1.1";
  static constexpr char kBridgeAddress[] = "192.168.200.1";
  static constexpr char kAirGateway[] = "192.168.50.1";

  explicit LanProcess(const TestRoot& root);
  ~LanProcess();

  LanProcess(const LanProcess&) = delete;
  LanProcess& operator=(const LanProcess&) = delete;

  // Starts it (options of sim/lan/lan: "--no-dhcp" ...) and waits until its
  // servers run. False (see Output) when it did not come up (it ended, or
  // said nothing within the bound), or when the test does not run in
  // namespaces of its own.
  bool Start(const std::vector<std::string>& options = {});
  // Plugs or pulls the cable of the box's `link` ("eth0", "usb0", "wlan0"):
  // its peer on the LAN side goes up or down.
  bool SetCable(const std::string& link, bool plugged);
  std::string Output() const { return mProcess.Output(); }
  // The LAN's network namespace as nsenter takes it ("--net=/proc/PID/ns/net";
  // empty before the LAN runs).
  std::string NamespaceOption() const;

  // What a shell command prints (run in the test's own namespaces), e.g.
  // "ip -4 addr show eth0".
  static std::string Shell(const std::string& command);

 private:
  const TestRoot& mRoot;
  BoardProcess mProcess;
  bool mStarted = false;
};

#endif  // TESTS_SUPPORT_LAN_PROCESS_H_
