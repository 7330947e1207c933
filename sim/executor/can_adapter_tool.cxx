#include "sim/executor/can_adapter_tool.h"

#include <linux/can.h>
#include <net/if.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/can_socket.h"

int SlcandTool(const ToolCall& call) {
  const std::string name = call.args.empty() ? "" : call.args.back();
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos || name == "." ||
      name == "..") {
    std::fprintf(stderr, "slcand: no interface name\n");
    return 1;
  }
  const std::string bus = call.root + CanSocket::kBusFolder + "/" + name;
  std::error_code error;
  std::filesystem::create_directories(bus, error);
  if (error) {
    std::fprintf(stderr, "slcand: %s: %s\n", bus.c_str(), error.message().c_str());
    return 1;
  }
  const std::string mtu = bus + "/mtu";
  if (!std::filesystem::exists(mtu)) std::ofstream(mtu) << CAN_MTU << "\n";
  return 0;
}
