/*
 * Makes a fresh temporary folder, runs the source tree's layout-root script over it, then points
 * KORA7_ROOT at it and remembers any earlier value. Destruction restores that variable and deletes
 * shared-memory objects ending in the root's suffix. It then removes the folder unless
 * KORA7_KEEP_ROOT is set. The file helpers map device paths onto the folder by concatenation.
 */
#include "tests/support/test_root.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/path_root.h"
#include "tests/support/read_host_file.h"
#include "tests/support/test_paths.h"

namespace fs = std::filesystem;

namespace {

// Wraps text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen), so a path with spaces or quotes reaches layout-root as one word.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

TestRoot::TestRoot() : TestRoot(std::vector<std::string>{}) {}

TestRoot::TestRoot(const std::vector<std::string>& layoutOptions) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kora7-root.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  mPath = pattern;

  // Layout runs before KORA7_ROOT is changed, so a failed layout throws with the environment as it
  // was.
  Layout(layoutOptions);

  if (const char* previous = std::getenv("KORA7_ROOT")) {
    mHadPreviousRoot = true;
    mPreviousRoot = previous;
  }
  setenv("KORA7_ROOT", mPath.c_str(), 1);
}

TestRoot::~TestRoot() {
  if (mHadPreviousRoot) {
    setenv("KORA7_ROOT", mPreviousRoot.c_str(), 1);
  } else {
    unsetenv("KORA7_ROOT");
  }
  RemoveNamedObjects();
  if (std::getenv("KORA7_KEEP_ROOT") == nullptr) {
    std::error_code ignored;
    fs::remove_all(mPath, ignored);
  }
}

void TestRoot::RemoveNamedObjects() const {
  // Named IPC objects of this root end in its suffix (PathRoot::ObjectName);
  // a program killed by the test leaves them behind.
  const std::string suffix = "." + PathRoot::ObjectSuffix(mPath);
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    // The name must be longer than the suffix, so an entry named exactly the suffix is kept; with
    // suffix ".abc", "cam.abc" is removed.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

void TestRoot::Layout(const std::vector<std::string>& options) const {
  std::string command = TestPaths::Source("sim/board/layout-root") + " " + Quoted(mPath) + " --programs " +
                        Quoted(TestPaths::BuildDir() + "/bin");
  for (const std::string& option : options) command += " " + Quoted(option);
  const int status = std::system(command.c_str());
  // system returns -1 when no shell could run; anything but a normal exit with status 0 counts as
  // failure.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("layout-root failed for " + mPath);
  }
}

// No separator is added, so devicePath should start with '/': "/dev/mtd3" under
// "/tmp/kora7-root.X" gives "/tmp/kora7-root.X/dev/mtd3".
std::string TestRoot::Path(const std::string& devicePath) const { return mPath + devicePath; }

void TestRoot::WriteFile(const std::string& devicePath, const std::string& content) const {
  const fs::path target(Path(devicePath));
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + target.string());
}

std::string TestRoot::ReadFile(const std::string& devicePath) const { return ReadHostFile(Path(devicePath)); }

// lstat rather than stat, so a dangling symbolic link still counts as existing.
bool TestRoot::Exists(const std::string& devicePath) const {
  struct stat info;
  return lstat(Path(devicePath).c_str(), &info) == 0;
}
