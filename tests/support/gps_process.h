// The simulated GPS module (sim_gps) on a test's root: the root's serial
// port links to the pseudo-terminal it holds. Started as a child of the
// test; the destructor ends it.
#ifndef TESTS_SUPPORT_GPS_PROCESS_H_
#define TESTS_SUPPORT_GPS_PROCESS_H_

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/board_process.h"

class TestRoot;

class GpsProcess {
 public:
  explicit GpsProcess(const TestRoot& root);

  // Starts the module with these options (--lat, --speed, --track, --ublox
  // ...) and waits until the port is linked. False when it did not come up.
  bool Start(const std::vector<std::string>& options = {});
  void Kill() { mProcess.Kill(); }
  std::string Output() const { return mProcess.Output(); }

 private:
  BoardProcess mProcess;
};

#endif  // TESTS_SUPPORT_GPS_PROCESS_H_
