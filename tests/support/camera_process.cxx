/*
 * Drives the sim_camera program outside namespaces through a BoardProcess. Start waits for its
 * start line, Pause, Resume, Stop and Kill map to signals, and counts are taken from the last
 * matching report in its output.
 */
#include "tests/support/camera_process.h"

#include <signal.h>

#include <cstdlib>

#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

CameraProcess::CameraProcess(const TestRoot& root) : mProcess(root, /*namespaces=*/false) {}

bool CameraProcess::Start(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {TestPaths::Program("sim_camera")};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!mProcess.Start(argv)) return false;
  // The start line follows the node's socket and the detection flags.
  return mProcess.WaitForOutput(" fps from ");
}

// SIGSTOP freezes the camera process until Resume sends SIGCONT.
bool CameraProcess::Pause() { return mProcess.Signal(SIGSTOP); }

bool CameraProcess::Resume() { return mProcess.Signal(SIGCONT); }

void CameraProcess::Kill() { mProcess.Kill(); }

bool CameraProcess::Stop(std::chrono::milliseconds bound) {
  // False when the signal could not be sent or the camera did not end within the bound.
  if (!mProcess.Signal(SIGTERM)) return false;
  return mProcess.Wait(bound).has_value();
}

long long CameraProcess::LastCount(const char* key) const {
  const std::string output = Output();
  const std::string marker = std::string(" ") + key + " ";
  // rfind takes the latest report; the result is -1 when none was printed, and atoll gives 0 when
  // no digits follow the marker.
  const size_t at = output.rfind(marker);
  if (at == std::string::npos) return -1;
  return std::atoll(output.c_str() + at + marker.size());
}

long long CameraProcess::Served() const { return LastCount("served"); }

long long CameraProcess::Dropped() const { return LastCount("dropped"); }
