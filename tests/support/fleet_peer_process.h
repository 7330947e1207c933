// A simulated fleet peer on a test's root: the FMS terminal
// (sim/fleet/fms_terminal.py) unless another peer of sim/fleet is named
// (teltonika_unit.py ...). It holds the pseudo-terminal the root's /dev/ttyS5 links to
// (--serial) and/or listens for the box's TCP link (--tcp HOST:PORT), logs
// every frame in <root>/.board/fleet.log and takes frames to send through
// its control FIFO. Started as a child of the test; the destructor ends it.
#ifndef TESTS_SUPPORT_FLEET_PEER_PROCESS_H_
#define TESTS_SUPPORT_FLEET_PEER_PROCESS_H_

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/wait_bound.h"

class TestRoot;

class FleetPeerProcess {
 public:
  explicit FleetPeerProcess(const TestRoot& root, std::string program = "fms_terminal.py");

  // Starts the terminal with these options (--serial, --tcp, --format,
  // --silent, --ack-delay S, --refuse N ...; --control is always on) and
  // waits until its ends are up. False when it did not come up.
  bool Start(const std::vector<std::string>& options);
  void Kill() { mProcess.Kill(); }
  std::string Output() const { return mProcess.Output(); }
  // Has it send an entry of its script now (a JSON object: {"send":
  // "command", "number": 3} ...).
  bool Send(const std::string& entryJson) const;
  // Its log, <root>/.board/fleet.log: a line per frame and per act.
  std::string Log() const;
  // Lines of the log that hold `text`.
  int Count(const std::string& text) const;
  // Waits at most `bound` until `count` lines hold `text`.
  bool WaitForLog(const std::string& text, int count = 1, std::chrono::milliseconds bound = WaitBound()) const;

 private:
  const TestRoot& mRoot;
  const std::string mProgram;
  BoardProcess mProcess;
};

#endif  // TESTS_SUPPORT_FLEET_PEER_PROCESS_H_
