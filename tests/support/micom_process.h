// The simulated vehicle micro-controller (sim_micom) on a test's root: the
// root's /dev/ttyS4 and /dev/ttyS3 link to the pseudo-terminals it holds, or
// /dev/ttyVMS0 with "--path can" (then it also joins the root's CAN bus
// stand-in).
// Started as a child of the test (not in namespaces of its own, so the test
// can kill it as a line that goes dead); the destructor ends it.
#ifndef TESTS_SUPPORT_MICOM_PROCESS_H_
#define TESTS_SUPPORT_MICOM_PROCESS_H_

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/board_process.h"
#include "tests/support/wait_bound.h"

class TestRoot;

class MicomProcess {
 public:
  explicit MicomProcess(const TestRoot& root);

  // Starts it with these options (--path, --plan, --version, --silent,
  // --stray, --noise, --chatty, --no-acks ...) and waits until its lines are
  // linked. False
  // when it did not come up.
  bool Start(const std::vector<std::string>& options = {});
  // Ends it at once: both lines hang up.
  void Kill() { mProcess.Kill(); }
  std::string Output() const { return mProcess.Output(); }
  // Its log, <root>/.board/micom.log: each frame of the command line both
  // ways, the vehicle's changes and, on the CAN path, the status frames it
  // read back and the firmware blocks.
  std::string Log() const;
  // Waits at most `bound` until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds bound = WaitBound()) const;

 private:
  const TestRoot& mRoot;
  BoardProcess mProcess;
};

#endif  // TESTS_SUPPORT_MICOM_PROCESS_H_
