/*
 * Forks and execs the system-bus script, polls until the daemon writes its address or the child
 * ends, then points DBUS_SYSTEM_BUS_ADDRESS at that address. The destructor stops the daemon with
 * SIGTERM, reaps it and restores the variable as it found it.
 */
#include "tests/support/private_bus.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/support/test_paths.h"
#include "tests/support/test_root.h"
#include "tests/support/wait_until.h"

namespace {
// The daemon's address once it has written it (a complete line).
std::string ReadAddress(const std::string& path) {
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end = content.find('\n');
  return end == std::string::npos ? std::string() : content.substr(0, end);
}
}  // namespace

PrivateBus::PrivateBus(const TestRoot& root) {
  const std::string script = TestPaths::Source("sim/board/system-bus");
  const std::string addressFile = root.Path("/.board/system-bus.address");
  unlink(addressFile.c_str());  // an earlier bus's address
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed for the private bus");
  if (pid == 0) {
    // The daemon dies with the test, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took hold, no signal would ever come, so the child leaves at
    // once.
    if (getppid() != parent) _exit(1);
    execl(script.c_str(), script.c_str(), root.path().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  mPid = pid;

  bool ended = false;
  WaitUntil([&] {
    int status = 0;
    ended = waitpid(mPid, &status, WNOHANG) == mPid;
    // waitpid reaps a child that ended, so mPid is cleared below before Kill or the destructor
    // could wait on it again.
    return ended || !(mAddress = ReadAddress(addressFile)).empty();
  });
  if (ended) {
    mPid = -1;
    throw std::runtime_error("the private bus ended at start");
  }
  // The child neither ended nor wrote an address within WaitUntil's bound. It is killed and reaped
  // before the throw, because no destructor runs for a constructor that throws.
  if (mAddress.empty()) {
    Kill();
    throw std::runtime_error("the private bus did not start");
  }

  if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    mHadPreviousAddress = true;
    mPreviousAddress = previous;
  }
  setenv("DBUS_SYSTEM_BUS_ADDRESS", mAddress.c_str(), 1);
}

PrivateBus::~PrivateBus() {
  if (mPid > 0) {
    kill(mPid, SIGTERM);
    int status = 0;
    waitpid(mPid, &status, 0);
    mPid = -1;
  }
  if (mHadPreviousAddress) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", mPreviousAddress.c_str(), 1);
  } else {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

void PrivateBus::Kill() {
  if (mPid <= 0) return;
  kill(mPid, SIGKILL);
  int status = 0;
  waitpid(mPid, &status, 0);
  mPid = -1;
}
