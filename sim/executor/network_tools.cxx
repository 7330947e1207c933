/*
 * Holds the handlers of three network tools. udhcpc and ifconfig end by replacing the current
 * process with the host program, so they return only when that fails. sysctl first checks its
 * keys, then runs the host's sysctl as a child and copies the captured output to standard output.
 */
#include "sim/executor/network_tools.h"

#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "sim/executor/can_adapter_tool.h"
#include "sim/executor/host_program.h"

namespace {

constexpr char kLeaseScript[] = "/.board/udhcpc.script";
constexpr char kNetworkKeys[] = "net.";

// A word shorter than the prefix never matches; "kernel.pid_max" does not match either.
bool IsNetworkSetting(const std::string& word) {
  // "net.ipv4.ip_forward=1" or "net.ipv4.ip_forward"
  return word.compare(0, sizeof(kNetworkKeys) - 1, kNetworkKeys) == 0;
}

// Becomes the host's program `words[0]` with these words; 127 when it
// cannot.
int BecomeHostProgram(std::vector<std::string> words) {
  // Each caller here puts the program's name first, so words[0] always exists.
  const std::string program = HostProgram::Find(words[0]);
  if (program.empty()) {
    std::fprintf(stderr, "%s: not installed on this machine (scripts/setup installs it)\n", words[0].c_str());
    return 127;
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Buffered stdio text is flushed so that it is not lost when execv replaces the process.
  std::fflush(nullptr);
  execv(program.c_str(), argv.data());
  // This line is reached only when execv fails.
  std::perror(words[0].c_str());
  return 127;
}

}  // namespace

int UdhcpcTool(const ToolCall& call) {
  // For example, "-i eth0 -s /x" becomes "udhcpc -s <root>/.board/udhcpc.script -i eth0".
  std::vector<std::string> words = {"udhcpc", "-s", call.root + kLeaseScript};
  for (size_t index = 0; index < call.args.size(); ++index) {
    if (call.args[index] == "-s") {
      ++index;  // the board's script in its place
      continue;
    }
    // This also drops a glued form such as "-s/x" or "--script=/x".
    if (call.args[index].compare(0, 2, "-s") == 0 || call.args[index].compare(0, 9, "--script=") == 0) continue;
    words.push_back(call.args[index]);
  }
  // The client itself: it stays, in the background, once it holds a lease.
  return BecomeHostProgram(std::move(words));
}

int SysctlTool(const ToolCall& call) {
  for (const std::string& arg : call.args) {
    // Options and empty words are passed through unchecked.
    if (arg.empty() || arg[0] == '-') continue;
    if (!IsNetworkSetting(arg)) {
      std::fprintf(stderr, "sysctl: %s: only the network's keys are set on the simulated board\n", arg.c_str());
      // One key outside the network's ends the call with status 0 before anything runs, so network
      // keys given alongside it are not set either.
      return 0;
    }
  }
  std::string output;
  const int status = HostProgram::Run("sysctl", call.args, &output);
  std::fputs(output.c_str(), stdout);
  return status;
}

int IfconfigTool(const ToolCall& call) {
  // The interface is the first word that is no option ("ifconfig -a" names none).
  std::string interface;
  for (const std::string& arg : call.args) {
    if (!arg.empty() && arg[0] != '-') {
      interface = arg;
      break;
    }
  }
  // The CAN handler is chosen only when no interface of that name exists in the namespace and the
  // serial adapter knows the name; a real interface goes to the host's ifconfig.
  if (!interface.empty() && if_nametoindex(interface.c_str()) == 0 && IsCanAdapterInterface(call.root, interface)) {
    return CanInterfaceIfconfig(call, interface);
  }
  std::vector<std::string> words = {"ifconfig"};
  words.insert(words.end(), call.args.begin(), call.args.end());
  return BecomeHostProgram(std::move(words));
}
