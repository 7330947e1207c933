// The simulated companion camera (sim/zuna/sim_zuna.py) on the LAN side of
// a test's sim/lan: started in the LAN's network namespace with its own
// address in br0's network (kCameraAddress on the LAN's wired bridge), it
// joins the box's ports 1023 and 11024 at br0's address, echoes the tunnel's
// bytes, sends its state every 100 ms and logs one JSON object a line in
// <root>/.board/zuna.log. A child of the test; the destructor ends it.
#ifndef TESTS_SUPPORT_ZUNA_PROCESS_H_
#define TESTS_SUPPORT_ZUNA_PROCESS_H_

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/wait_bound.h"

class LanProcess;
class TestRoot;

class ZunaProcess {
 public:
  static constexpr char kCameraAddress[] = "192.168.200.50";

  ZunaProcess(const TestRoot& root, const LanProcess& lan);

  // Starts the camera with these options of sim_zuna.py (--script FILE,
  // --period S ...) and waits until it runs. False when it did not start.
  bool Start(const std::vector<std::string>& options = {});
  void Kill() { mProcess.Kill(); }
  std::string Output() const { return mProcess.Output(); }
  // Its log, <root>/.board/zuna.log.
  std::string Log() const;
  // The log's lines whose "what" is `what` ("answer", "connected" ...).
  std::vector<std::string> Entries(const std::string& what) const;
  // Waits at most `bound` until `count` lines of `what` are logged.
  bool WaitForLog(const std::string& what, size_t count = 1, std::chrono::milliseconds bound = WaitBound()) const;

 private:
  const TestRoot& mRoot;
  const LanProcess& mLan;
  BoardProcess mProcess;
};

#endif  // TESTS_SUPPORT_ZUNA_PROCESS_H_
