// A board root in a fresh temporary folder, laid out by the simulated
// board's own layout program. While it lives, KORA7_ROOT points at it (the
// previous value comes back afterwards); the folder is removed at the end
// unless KORA7_KEEP_ROOT is set, and so are the root's named shared-memory
// objects.
#ifndef TESTS_SUPPORT_TEST_ROOT_H_
#define TESTS_SUPPORT_TEST_ROOT_H_

#include <string>
#include <vector>

class TestRoot {
 public:
  TestRoot();
  // With more options of the layout program ("--scenario", "quiet" ...).
  explicit TestRoot(const std::vector<std::string>& layoutOptions);
  ~TestRoot();

  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return mPath; }
  // Runs the layout program over this root again with these options
  // ("--face-ids", "3" ...), which it applies to the laid-out root.
  void Layout(const std::vector<std::string>& options) const;
  // The host path of a device path inside this root ("/dev/mtd3" ...).
  std::string Path(const std::string& devicePath) const;

  // Small file helpers for fixtures and checks.
  void WriteFile(const std::string& devicePath, const std::string& content) const;
  std::string ReadFile(const std::string& devicePath) const;
  bool Exists(const std::string& devicePath) const;

 private:
  void RemoveNamedObjects() const;

  std::string mPath;
  std::string mPreviousRoot;
  bool mHadPreviousRoot = false;
};

#endif  // TESTS_SUPPORT_TEST_ROOT_H_
