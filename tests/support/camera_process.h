// The simulated camera (sim_camera) serving a capture node of a test's root,
// started as a child of the test (not in namespaces of its own, so the test
// can hold it up and kill it).
#ifndef TESTS_SUPPORT_CAMERA_PROCESS_H_
#define TESTS_SUPPORT_CAMERA_PROCESS_H_

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/board_process.h"

class TestRoot;

class CameraProcess {
 public:
  explicit CameraProcess(const TestRoot& root);

  // Starts the camera with these options (--node, --size, --source ...) and
  // waits until it serves its node. False when it did not come up.
  bool Start(const std::vector<std::string>& options);
  // Holds the camera up (SIGSTOP) and lets it go on (SIGCONT).
  bool Pause();
  bool Resume();
  // Ends it (SIGKILL: the device sees the socket close).
  void Kill();
  // Asks it to end and waits: the final counts are then in the output.
  bool Stop(std::chrono::milliseconds bound = WaitBound());

  std::string Output() const { return mProcess.Output(); }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound = WaitBound()) const {
    return mProcess.WaitForOutput(text, bound);
  }
  // The counts of the camera's last statistics line (-1 when none yet).
  long long Served() const;
  long long Dropped() const;

 private:
  long long LastCount(const char* key) const;

  BoardProcess mProcess;
};

#endif  // TESTS_SUPPORT_CAMERA_PROCESS_H_
