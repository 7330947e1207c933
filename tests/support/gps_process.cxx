/*
 * Runs sim_gps as a plain child of the test, outside namespaces, through a BoardProcess.
 */
#include "tests/support/gps_process.h"

#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"

GpsProcess::GpsProcess(const TestRoot& root) : mProcess(root, /*namespaces=*/false) {}

bool GpsProcess::Start(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {TestPaths::Program("sim_gps")};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!mProcess.Start(argv)) return false;
  // The module counts as up only once its output shows this banner; a module that never prints it
  // makes Start false.
  return mProcess.WaitForOutput("sim gps: ");
}
