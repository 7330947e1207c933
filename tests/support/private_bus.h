// The board's system bus for a test: a private dbus-daemon started by
// sim/board/system-bus on the test root's bus configuration (the system
// bus's deny-by-default policy plus kora7.conf). While it lives,
// DBUS_SYSTEM_BUS_ADDRESS points at it (the previous value comes back
// afterwards); the daemon is stopped at the end and dies with the test.
#ifndef TESTS_SUPPORT_PRIVATE_BUS_H_
#define TESTS_SUPPORT_PRIVATE_BUS_H_

#include <sys/types.h>

#include <string>

class TestRoot;

class PrivateBus {
 public:
  // Starts the daemon and waits until it listens; throws when it cannot.
  explicit PrivateBus(const TestRoot& root);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return mAddress; }
  pid_t pid() const { return mPid; }
  // Ends the daemon at once (as a crash would).
  void Kill();

 private:
  pid_t mPid = -1;
  std::string mAddress;
  std::string mPreviousAddress;
  bool mHadPreviousAddress = false;
};

#endif  // TESTS_SUPPORT_PRIVATE_BUS_H_
