/*
 * Simulates slcand and ifconfig for CAN interfaces through files in a per-interface bus folder
 * under the root. SlcandTool creates the folder with an mtu file. IsCanAdapterInterface treats the
 * folder's existence as the interface existing. CanInterfaceIfconfig writes or reads the folder's
 * operstate file. The folder path is built from CanSocket::kBusFolder.
 */
#include "sim/executor/can_adapter_tool.h"

#include <linux/can.h>
#include <net/if.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/can_socket.h"

namespace {

std::string BusFolder(const std::string& root, const std::string& interface) {
  return root + CanSocket::kBusFolder + "/" + interface;
}

std::string ReadWord(const std::string& path, const char* fallback) {
  std::ifstream file(path);
  std::string word;
  // A missing or empty file gives the fallback, so an interface that was never brought up reads as
  // down.
  return file >> word ? word : std::string(fallback);
}

}  // namespace

int SlcandTool(const ToolCall& call) {
  const std::string name = call.args.empty() ? "" : call.args.back();
  // These checks keep the name a single path component, so the bus folder stays inside the CAN
  // folder. IFNAMSIZ counts the terminating zero, which allows at most 15 characters.
  if (name.empty() || name.size() >= IFNAMSIZ || name.find('/') != std::string::npos || name == "." ||
      name == "..") {
    std::fprintf(stderr, "slcand: no interface name\n");
    return 1;
  }
  const std::string bus = BusFolder(call.root, name);
  std::error_code error;
  std::filesystem::create_directories(bus, error);
  if (error) {
    std::fprintf(stderr, "slcand: %s: %s\n", bus.c_str(), error.message().c_str());
    return 1;
  }
  const std::string mtu = bus + "/mtu";
  // An existing mtu file is kept, so running slcand again does not rewrite it.
  if (!std::filesystem::exists(mtu)) std::ofstream(mtu) << CAN_MTU << "\n";
  return 0;
}

bool IsCanAdapterInterface(const std::string& root, const std::string& interface) {
  if (interface.empty() || interface.find('/') != std::string::npos || interface == "." || interface == "..") {
    return false;
  }
  std::error_code error;
  return std::filesystem::is_directory(BusFolder(root, interface), error);
}

int CanInterfaceIfconfig(const ToolCall& call, const std::string& interface) {
  const std::string bus = BusFolder(call.root, interface);
  const std::string state = bus + "/operstate";
  bool named = false;
  for (const std::string& word : call.args) {
    // Only the first occurrence of the interface name is skipped. up and down are written as they
    // come, so the last one wins. An unknown word fails, but any state written before it stays.
    if (!named && word == interface) {
      named = true;
    } else if (word == "up" || word == "down") {
      std::ofstream(state) << word << "\n";
    } else {
      std::fprintf(stderr, "ifconfig: %s: not on the CAN interface %s\n", word.c_str(), interface.c_str());
      return 1;
    }
  }
  // Only a bare "ifconfig <interface>" prints the interface; a call with a state word shows
  // nothing.
  if (call.args.size() == 1) {
    const bool up = ReadWord(state, "down") == "up";
    std::printf("%-10sLink encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00\n",
                interface.c_str());
    // 16 is used when mtu cannot be read, the same value that slcand writes as CAN_MTU.
    std::printf("          %sNOARP  MTU:%s  Metric:1\n", up ? "UP RUNNING " : "", ReadWord(bus + "/mtu", "16").c_str());
  }
  return 0;
}
