// Where the tests find the source tree and the built programs.
#ifndef TESTS_SUPPORT_TEST_PATHS_H_
#define TESTS_SUPPORT_TEST_PATHS_H_

#include <string>

class TestPaths {
 public:
  static std::string SourceDir();
  static std::string BuildDir();
  // A built program (device, peer or tool) by name.
  static std::string Program(const std::string& name);
  // A file of the source tree, by its path relative to the top.
  static std::string Source(const std::string& relative);
};

#endif  // TESTS_SUPPORT_TEST_PATHS_H_
