// Registers a test's own stand-in for a device node while it lives and puts
// back the one before afterwards.
#ifndef TESTS_SUPPORT_SCOPED_STAND_IN_H_
#define TESTS_SUPPORT_SCOPED_STAND_IN_H_

#include <string>

#include "platform/device_nodes.h"

class ScopedStandIn {
 public:
  ScopedStandIn(std::string devicePath, DeviceNodes::Factory factory)
      : mPath(std::move(devicePath)), mPrevious(DeviceNodes::Register(mPath, std::move(factory))) {}
  ~ScopedStandIn() { DeviceNodes::Register(mPath, mPrevious); }

  ScopedStandIn(const ScopedStandIn&) = delete;
  ScopedStandIn& operator=(const ScopedStandIn&) = delete;

 private:
  std::string mPath;
  DeviceNodes::Factory mPrevious;
};

#endif  // TESTS_SUPPORT_SCOPED_STAND_IN_H_
