#include "sim/executor/network_tools.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/executor/host_program.h"

namespace {

constexpr char kLeaseScript[] = "/.board/udhcpc.script";
constexpr char kNetworkKeys[] = "net.";

bool IsNetworkSetting(const std::string& word) {
  // "net.ipv4.ip_forward=1" or "net.ipv4.ip_forward"
  return word.compare(0, sizeof(kNetworkKeys) - 1, kNetworkKeys) == 0;
}

}  // namespace

int UdhcpcTool(const ToolCall& call) {
  const std::string program = HostProgram::Find("udhcpc");
  if (program.empty()) {
    std::fprintf(stderr, "udhcpc: not installed on this machine (scripts/setup installs it)\n");
    return 127;
  }
  std::vector<std::string> words = {"udhcpc", "-s", call.root + kLeaseScript};
  for (size_t index = 0; index < call.args.size(); ++index) {
    if (call.args[index] == "-s") {
      ++index;  // the board's script in its place
      continue;
    }
    if (call.args[index].compare(0, 2, "-s") == 0 || call.args[index].compare(0, 9, "--script=") == 0) continue;
    words.push_back(call.args[index]);
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // The client itself: it stays, in the background, once it holds a lease.
  execv(program.c_str(), argv.data());
  std::perror("udhcpc");
  return 127;
}

int SysctlTool(const ToolCall& call) {
  for (const std::string& arg : call.args) {
    if (arg.empty() || arg[0] == '-') continue;
    if (!IsNetworkSetting(arg)) {
      std::fprintf(stderr, "sysctl: %s: only the network's keys are set on the simulated board\n", arg.c_str());
      return 0;
    }
  }
  std::string output;
  const int status = HostProgram::Run("sysctl", call.args, &output);
  std::fputs(output.c_str(), stdout);
  return status;
}
