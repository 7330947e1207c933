/*
 * Runs sim_micom as a plain child of the test and reads the log it writes under the root.
 * WaitForLog rereads that file until it holds the text or the bound passes.
 */
#include "tests/support/micom_process.h"

#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

MicomProcess::MicomProcess(const TestRoot& root) : mRoot(root), mProcess(root, /*namespaces=*/false) {}

bool MicomProcess::Start(const std::vector<std::string>& options) {
  std::vector<std::string> argv = {TestPaths::Program("sim_micom")};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!mProcess.Start(argv)) return false;
  // The controller counts as up only once this banner appears within WaitBound.
  return mProcess.WaitForOutput("sim micom: ", WaitBound());
}

std::string MicomProcess::Log() const { return mRoot.ReadFile("/.board/micom.log"); }

bool MicomProcess::WaitForLog(const std::string& text, std::chrono::milliseconds bound) const {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, bound);
}
