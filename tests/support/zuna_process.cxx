/*
 * Runs the camera simulator under nsenter in the LAN process's namespace and reads its JSON-line
 * log back from the test root. Entries filters lines by a textual match on the "what" key, and
 * WaitForLog polls that filter.
 */
#include "tests/support/zuna_process.h"

#include <sstream>

#include "tests/support/lan_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

// Out-of-class definition of the constexpr array, required before C++17 when the member is
// odr-used, as where Start builds a std::string from it.
constexpr char ZunaProcess::kCameraAddress[];

ZunaProcess::ZunaProcess(const TestRoot& root, const LanProcess& lan)
    : mRoot(root), mLan(lan), mProcess(root, /*namespaces=*/false) {}

bool ZunaProcess::Start(const std::vector<std::string>& options) {
  const std::string inLan = mLan.NamespaceOption();
  // With no namespace option there is nothing to enter, so Start gives up without spawning.
  if (inLan.empty()) return false;
  std::vector<std::string> argv = {"/usr/bin/nsenter",
                                   inLan,
                                   "/usr/bin/python3",
                                   TestPaths::Source("sim/zuna/sim_zuna.py"),
                                   "--box",
                                   LanProcess::kBridgeAddress,
                                   "--address",
                                   std::string(kCameraAddress) + "/24",
                                   "--device",
                                   "lan"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!mProcess.Start(argv)) return false;
  // Start succeeds only once the simulator has printed its "sim zuna: " line.
  return mProcess.WaitForOutput("sim zuna: ");
}

std::string ZunaProcess::Log() const { return mRoot.ReadFile("/.board/zuna.log"); }

std::vector<std::string> ZunaProcess::Entries(const std::string& what) const {
  // The match is textual and expects one space after the colon; what="answer" finds lines
  // containing "what": "answer".
  const std::string mark = "\"what\": \"" + what + "\"";
  std::vector<std::string> entries;
  std::istringstream lines(Log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(mark) != std::string::npos) entries.push_back(line);
  }
  return entries;
}

bool ZunaProcess::WaitForLog(const std::string& what, size_t count, std::chrono::milliseconds bound) const {
  return WaitUntil([&] { return Entries(what).size() >= count; }, bound);
}
