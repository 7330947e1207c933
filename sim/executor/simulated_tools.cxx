#include "sim/executor/simulated_tools.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host_effects.h"
#include "platform/path_root.h"
#include "sim/executor/amixer_tool.h"
#include "sim/executor/can_adapter_tool.h"
#include "sim/executor/card_tools.h"
#include "sim/executor/date_tool.h"
#include "sim/executor/executor_log.h"
#include "sim/executor/network_tools.h"
#include "sim/executor/update_tools.h"
#include "sim/executor/wifi_tools.h"

constexpr char SimulatedTools::kMarkFdVariable[];

namespace {

int PowerOffTool(const ToolCall& call) {
  if (HostEffects::PowerOff()) return 0;
  std::fprintf(stderr, "%s: cannot record the power-off\n", call.name.c_str());
  return 1;
}

int RebootTool(const ToolCall& call) {
  if (HostEffects::Reboot()) return 0;
  std::fprintf(stderr, "%s: cannot record the reboot\n", call.name.c_str());
  return 1;
}

// shutdown -r reboots; every other form powers off.
int ShutdownTool(const ToolCall& call) {
  for (const std::string& arg : call.args) {
    if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('r') != std::string::npos) {
      return RebootTool(call);
    }
    if (arg == "--reboot") return RebootTool(call);
  }
  return PowerOffTool(call);
}

// Tells the executor that its current request used a simulated tool.
void MarkRequest() {
  const char* fd = std::getenv(SimulatedTools::kMarkFdVariable);
  if (fd == nullptr || fd[0] == '\0') return;
  signal(SIGPIPE, SIG_IGN);
  const char mark = 's';
  if (write(std::atoi(fd), &mark, 1) < 0) {
    // The request is over (a tool left running in the background): the
    // log line above still records the call.
  }
}

}  // namespace

const std::vector<SimulatedTool>& SimulatedTools::Table() {
  // Every outside tool of the box that is not run for real on the board
  // (route, brctl and iptables are: they act on the board's own network
  // namespace; ifconfig, udhcpc and sysctl through the handlers of
  // network_tools.h; the Wi-Fi dongle's tools through wifi_tools.h).
  static const std::vector<SimulatedTool> table = {
      {"amixer", AmixerTool},                 {"aplay", nullptr},                     {"arecord", nullptr},
      {"blkid", BlkidTool},                   {"date", DateTool},                     {"dodaruz", DodaruzTool},
      {"e2fsck", E2fsckTool},                 {"fwupdate", FwupdateTool},             {"halt", PowerOffTool},
      {"hostapd", HostapdTool},               {"hostapd_cli", HostapdCliTool},        {"hwclock", nullptr},
      {"ifconfig", IfconfigTool},             {"insmod", InsmodTool},                 {"iwlist", IwlistTool},
      {"iwpriv", nullptr},                    {"lsusb", LsusbTool},                   {"mntdsm", MntdsmTool},
      {"modprobe", nullptr},                  {"mount", MountTool},                   {"poweroff", PowerOffTool},
      {"reboot", RebootTool},                 {"riduze", RiduzeTool},                 {"rmmod", RmmodTool},
      {"shutdown", ShutdownTool},             {"slcand", SlcandTool},                 {"sysctl", SysctlTool},
      {"udhcpc", UdhcpcTool},                 {"udhcpd", UdhcpdTool},                 {"umount", UmountTool},
      {"wpa_cli", WpaCliTool},                {"wpa_supplicant", WpaSupplicantTool},  {"zkdosfs", nullptr},
      {"zkfsck", nullptr},
  };
  return table;
}

const SimulatedTool* SimulatedTools::Find(const std::string& name) {
  for (const SimulatedTool& tool : Table()) {
    if (name == tool.name) return &tool;
  }
  return nullptr;
}

int SimulatedTools::Run(const std::string& name, int argc, char** argv) {
  const SimulatedTool* tool = Find(name);
  if (tool == nullptr) return 127;
  ToolCall call;
  call.name = name;
  for (int i = 1; i < argc; ++i) call.args.emplace_back(argv[i]);
  call.root = PathRoot::Root();
  if (call.root.empty()) {
    std::fprintf(stderr, "%s: simulated tool: runs only on the simulated board (KORA7_ROOT)\n", name.c_str());
    return 1;
  }
  std::string record = "tool " + name;
  for (const std::string& arg : call.args) record += " " + arg;
  ExecutorLog(call.root).Append(record);
  MarkRequest();
  return tool->handler != nullptr ? tool->handler(call) : 0;
}
