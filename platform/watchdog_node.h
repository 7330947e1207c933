// Stand-in for the hardware watchdog /dev/watchdog: a regular file under the
// root that says what a person would want to know of the watchdog. Its line
// "timeout <s>" answers WDIOC_GETTIMEOUT (15 s when absent); each
// WDIOC_KEEPALIVE rewrites its "kicks <n>" line (count and the kick's
// CLOCK_MONOTONIC time, "kicks <n> at <s>") atomically, so a watcher never
// reads half a file.
#ifndef PLATFORM_WATCHDOG_NODE_H_
#define PLATFORM_WATCHDOG_NODE_H_

#include <string>

#include "platform/device_nodes.h"

class WatchdogNode : public NodeStandIn {
 public:
  static constexpr int kDefaultTimeout = 15;

  int Open(const std::string& hostPath, int flags) override;
  int Ioctl(unsigned long request, void* arg) override;

 private:
  int Kick();

  std::string mPath;
};

#endif  // PLATFORM_WATCHDOG_NODE_H_
