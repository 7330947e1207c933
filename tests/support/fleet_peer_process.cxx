/*
 * Runs a sim/fleet Python script with --control as a child BoardProcess. Start waits for any "sim
 * fleet: " output. Send writes one JSON line to the control FIFO. Log, Count and WaitForLog reread
 * <root>/.board/fleet.log on each call.
 */
#include "tests/support/fleet_peer_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <sstream>
#include <utility>

#include "main/kora/base/unique_fd.h"
#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

FleetPeerProcess::FleetPeerProcess(const TestRoot& root, std::string program)
    : mRoot(root), mProgram(std::move(program)), mProcess(root, /*namespaces=*/false) {}

bool FleetPeerProcess::Start(const std::vector<std::string>& options) {
  // --control comes before the caller's options.
  std::vector<std::string> argv = {"/usr/bin/python3", TestPaths::Source("sim/fleet/" + mProgram), "--control"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!mProcess.Start(argv)) return false;
  return mProcess.WaitForOutput("sim fleet: ");
}

bool FleetPeerProcess::Send(const std::string& entryJson) const {
  // The terminal holds its FIFO open for reading: a non-blocking open for
  // writing finds it.
  UniqueFd fifo(open(mRoot.Path("/.board/fleet.in").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  // The trailing newline ends the entry as one line.
  const std::string line = entryJson + "\n";
  // If no reader holds the FIFO, the open fails and Send returns false. A partial write is also
  // false.
  return fifo.valid() && write(fifo.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::string FleetPeerProcess::Log() const { return mRoot.ReadFile("/.board/fleet.log"); }

int FleetPeerProcess::Count(const std::string& text) const {
  std::istringstream lines(Log());
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    // Lines are counted, not occurrences: a line that holds the text twice counts once.
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

bool FleetPeerProcess::WaitForLog(const std::string& text, int count, std::chrono::milliseconds bound) const {
  // Rereads and recounts the whole log on every poll.
  return WaitUntil([&] { return Count(text) >= count; }, bound);
}
