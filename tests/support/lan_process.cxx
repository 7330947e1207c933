#include "tests/support/lan_process.h"

#include <chrono>
#include <cstdio>

#include "tests/support/executor_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

constexpr char LanProcess::kGateway[];
constexpr char LanProcess::kAirGateway[];
constexpr char LanProcess::kBridgeAddress[];

LanProcess::LanProcess(const TestRoot& root) : mRoot(root), mProcess(root, false) {}

LanProcess::~LanProcess() {
  mProcess.Kill();
  if (!mStarted) return;
  // The LAN namespace went with its processes and took the veth pairs
  // along; the bridge and any end left behind go here.
  Shell("for link in eth0 usb0 wlan0 br0; do ip link del \"$link\" 2>/dev/null; done; true");
}

bool LanProcess::Start(const std::vector<std::string>& options) {
  // Only ever in a network namespace of the test's own.
  if (!ExecutorProcess::InOwnNamespaces()) return false;
  std::vector<std::string> argv = {TestPaths::Source("sim/lan/lan"), mRoot.path()};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!mProcess.Start(argv)) return false;
  mStarted = true;
  // lan stays until it is killed: an end before "ready" is a LAN that did
  // not come up, its words in the output.
  const auto ready = [this] { return mProcess.Output().find("lan: ready") != std::string::npos; };
  WaitUntil([&] { return ready() || mProcess.Wait(std::chrono::milliseconds(0)).has_value(); });
  return ready();
}

std::string LanProcess::NamespaceOption() const {
  const std::string pid = mRoot.ReadFile("/.board/lan/pid");
  if (pid.empty()) return std::string();
  return "--net=/proc/" + pid.substr(0, pid.find('\n')) + "/ns/net";
}

bool LanProcess::SetCable(const std::string& link, bool plugged) {
  const std::string inLan = NamespaceOption();
  if (inLan.empty()) return false;
  const std::string command = "nsenter " + inLan + " ip link set lan-" + link + (plugged ? " up" : " down") +
                              " && echo done";
  return Shell(command).find("done") != std::string::npos;
}

std::string LanProcess::Shell(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  pclose(pipe);
  return output;
}
